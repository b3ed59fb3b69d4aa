// The vehicle's message table: what the logger writes as FMT, FMTU and the records.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

#include "tests/core/logger/log_reader.h"
#include "vehicle/log_structure.h"
#include "vehicle/log_structure_table.h"

namespace {

bool known_unit(char id)
{
    for (uint8_t i = 0; i < LOG_UNIT_COUNT; i++) {
        if (log_Units[i].id == id) {
            return true;
        }
    }
    return false;
}

bool known_multiplier(char id)
{
    for (uint8_t i = 0; i < LOG_MULTIPLIER_COUNT; i++) {
        if (log_Multipliers[i].id == id) {
            return true;
        }
    }
    return false;
}

// Every row describes its record consistently, once: a reader relies on each of these.
TEST(VehicleLogTable, EveryRowIsConsistentAndUnique)
{
    std::set<uint8_t> ids;
    std::set<std::string> names;
    for (uint8_t i = 0; i < vehicle_log_structure_count; i++) {
        const LogStructure &row = vehicle_log_structure[i];
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(ids.insert(row.msg_type).second) << "id " << int(row.msg_type);
        EXPECT_TRUE(names.insert(row.name).second);
        EXPECT_LE(strlen(row.name), LOG_NAME_LEN);
        EXPECT_LE(strlen(row.format), LOG_FORMAT_LEN);
        EXPECT_LE(strlen(row.labels), LOG_LABELS_LEN);
        EXPECT_EQ(log_format_record_length(row.format), row.msg_len);
        const size_t letters = strlen(row.format);
        EXPECT_EQ(logreader::split(row.labels).size(), letters);
        EXPECT_EQ(strlen(row.units), letters);
        EXPECT_EQ(strlen(row.multipliers), letters);
        for (size_t k = 0; k < letters; k++) {
            EXPECT_TRUE(known_unit(row.units[k])) << row.units[k];
            EXPECT_TRUE(known_multiplier(row.multipliers[k])) << row.multipliers[k];
        }
    }
    // The table begins with the logger's own descriptions.
    EXPECT_STREQ(vehicle_log_structure[0].name, "FMT");
}

// The vehicle's own rows close the table, in their order, with their ids and sizes.
TEST(VehicleLogTable, TheVehiclesRowsComeLast)
{
    struct Row {
        uint8_t id, len;
        const char *name;
        bool streaming;
    };
    const Row rows[] = {
        {6, 24, "PTUN", false}, {0, 55, "CTUN", true},  {1, 14, "D16", false}, {2, 14, "DU16", false},
        {3, 16, "D32", false},  {4, 16, "DU32", false}, {5, 16, "DFLT", false}, {9, 47, "SIDD", true},
        {10, 40, "SIDS", true}, {8, 49, "GUIP", true},  {11, 44, "GUIA", true},
    };
    const uint8_t first = uint8_t(vehicle_log_structure_count - sizeof(rows) / sizeof(rows[0]));
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        const LogStructure &row = vehicle_log_structure[first + i];
        EXPECT_EQ(row.msg_type, rows[i].id);
        EXPECT_EQ(row.msg_len, rows[i].len);
        EXPECT_STREQ(row.name, rows[i].name);
        EXPECT_EQ(row.streaming, rows[i].streaming) << rows[i].name;
    }
}

}  // namespace
