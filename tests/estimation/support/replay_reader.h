// The replay records of a binary log, read from their layouts alone: the table below
// gives each record's name, id, format and labels as a recorded flight holds them, and
// the reader checks the log's own descriptions against it before it hands out any
// record. `feed` gives a data layer the records in the order they were written, so that
// it holds what the recorded layer held (the filter's replay and tests that build frames
// from the world's truth feed a layer this way).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tests/core/logger/log_reader.h"

class NV_DAL;

namespace replay {

struct Layout {
    const char *name;
    uint8_t id;
    const char *format;
    const char *labels;
};

// Every replay record.
const std::vector<Layout> &layouts();
const Layout *layout(const std::string &name);

// One replay record: its fields decoded and its payload as written (without the header).
struct Record {
    const logreader::Record *decoded;
    std::string name;
    std::vector<uint8_t> payload;
};

struct Replay {
    std::vector<Record> records;
    std::string error;  // empty: every description matched its layout
};

// The replay records of `log` (whose bytes are `bytes`), in log order.
Replay read(const logreader::Log &log, const std::vector<uint8_t> &bytes);

// Hands one record to a data layer; false for a record the layer does not take.
bool feed(NV_DAL &dal, const Record &record);

}  // namespace replay
