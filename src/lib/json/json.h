#pragma once

// Records' JSON forms: field tables (record.h), the encoder (encode.h), the decoding rules
// (decode.h) and the parser that stops after the first value (parse.h).
#include "lib/json/decode.h"
#include "lib/json/encode.h"
#include "lib/json/parse.h"
#include "lib/json/record.h"
#include "lib/json/text.h"
