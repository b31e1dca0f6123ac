#include "ingest/chunking.h"
