// ipc_watch's events as JSON objects, one a line. For show.cc, which chooses the printer.
#pragma once

#include <cstdio>
#include <memory>

#include "watch/show.h"

std::unique_ptr<EventPrinter> make_json_printer(std::FILE* out, const View& view);
