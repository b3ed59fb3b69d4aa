/*
 * Fixes how the built-in records lie in memory and how they are described to a reader of the log.
 * A writer fills a packed struct, with its header from LOG_PACKET_HEADER_INIT or zeroed_packet,
 * and the LOG_STRUCTURE macros expand to the LogStructure rows that describe the same bytes.
 * Struct, format, labels, units and multipliers must change together: a row takes its length from
 * sizeof, and nothing here compares that length with the format string at compile time.
 */
#pragma once

// The layout of the binary log: the description of a message (`LogStructure`), the units
// and multipliers tables, the format letters, and the records the logger writes itself.
//
// Every record is 0xA3 0x95, the message id, then the fields of the message's format
// string packed little-endian without padding.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

constexpr uint8_t HEAD_BYTE1 = 0xA3;
constexpr uint8_t HEAD_BYTE2 = 0x95;
// Counted in msg_len and in the result of log_format_record_length, so a payload is always this
// much shorter than its record.
constexpr uint8_t LOG_HEADER_SIZE = 3;

// Expands to three one-byte members and must come first in a record struct, because zeroed_packet
// and the initialiser below rely on these names and this order.
#define LOG_PACKET_HEADER uint8_t head1, head2, msgid;
// For the start of a braced initialiser; the cast keeps an enum or int id from being a narrowing
// conversion.
#define LOG_PACKET_HEADER_INIT(id) HEAD_BYTE1, HEAD_BYTE2, uint8_t(id)

// A record of message `msgid` with its header set and every field zero, for records
// whose fields are filled one by one (text fields are zero after their end).
template <typename T>
T zeroed_packet(uint8_t msgid)
{
    T pkt;
    // Clears raw bytes, so T must be a plain struct without virtual functions or members that own
    // anything. The header is set afterwards because this would wipe it.
    memset(&pkt, 0, sizeof(pkt));
    pkt.head1 = HEAD_BYTE1;
    pkt.head2 = HEAD_BYTE2;
    pkt.msgid = msgid;
    return pkt;
}

// Widths of the text fields.
constexpr uint8_t LOG_NAME_LEN = 4;        // n
// A full field has no room for a terminator: the MAVC format has exactly 16 letters, so a reader
// must stop at the width as well as at a zero.
constexpr uint8_t LOG_FORMAT_LEN = 16;     // N
constexpr uint8_t LOG_LABELS_LEN = 64;     // Z
constexpr uint8_t LOG_FORMAT_MAX_FIELDS = 16;

// The description of one message: one row of the vehicle's message table.
struct LogStructure {
    // Must be unique in the table, since a lookup by type returns the first row that matches.
    uint8_t msg_type;
    // One byte limits a whole record to 255 bytes, which leaves 252 for the fields.
    uint8_t msg_len;  // including the 3-byte header
    const char *name;
    // One letter per field in the order of the struct; units and multipliers hold one letter for
    // each of these, and labels one comma-separated name.
    const char *format;
    const char *labels;
    const char *units;
    const char *multipliers;
    bool streaming;  // a high-rate stream the rate limiter may thin out
};

// Ties the letter used in a units string to the text that a UNIT record can carry.
struct LogUnit {
    char id;
    const char *label;
};

// Ties the letter used in a multipliers string to the factor that takes a stored number to its
// unit: F is 1e-6, so a time_us of 2500000 reads as 2.5 s.
struct LogMultiplier {
    char id;
    double multiplier;
};

// Declared without a size, so code that includes this header cannot use sizeof on the tables and
// has to take the counts below.
extern const LogUnit log_Units[];
extern const LogMultiplier log_Multipliers[];
// Must follow the number of rows in the table's definition; NV_Logger returns null from this index
// on.
constexpr uint8_t LOG_UNIT_COUNT = 36;
constexpr uint8_t LOG_MULTIPLIER_COUNT = 15;

// The stored size of one format letter; 0 for a letter that is not a format letter.
uint8_t log_format_letter_size(char letter);
// 3 plus the sizes of the letters; -1 when a letter is unknown.
int16_t log_format_record_length(const char *format);

// The no-value marker: a quiet NaN with a fixed payload, written where a float field
// has no value. Readers compare the bits.
constexpr uint32_t LOG_NO_VALUE_BITS = 0x7FC0A395U;
float log_no_value();
bool log_is_no_value(float value);

// Message ids of the records this library writes.
enum LogMessages : uint8_t {
    // The ids go into the one-byte msgid. Named messages get theirs at run time from 254
    // downwards, and an id is skipped only if a table row or an earlier named message has it, so a
    // record written without a row in the table could share its id with a named message.
    LOG_PARAMETER_MSG = 32,
    LOG_MESSAGE_MSG = 59,
    LOG_RCIN_MSG = 60,
    LOG_RCIN2_MSG = 61,
    LOG_RCOUT_MSG = 62,
    LOG_RSSI_MSG = 63,
    LOG_POWR_MSG = 66,
    LOG_CMD_MSG = 76,
    LOG_MAVLINK_COMMAND_MSG = 77,
    LOG_RADIO_MSG = 78,
    LOG_CSRV_MSG = 84,
    // The seven PID ids share log_PID; only the id and the row's name tell the controllers apart.
    LOG_PIDR_MSG = 101,
    LOG_PIDP_MSG = 102,
    LOG_PIDY_MSG = 103,
    LOG_PIDA_MSG = 104,
    LOG_PIDS_MSG = 105,
    LOG_PIDN_MSG = 106,
    LOG_PIDE_MSG = 107,
    LOG_MAG_MSG = 109,
    LOG_DMS_MSG = 113,
    LOG_FORMAT_UNITS_MSG = 114,
    LOG_UNIT_MSG = 115,
    LOG_MULT_MSG = 116,
    LOG_RALLY_MSG = 117,
    LOG_MODE_MSG = 118,
    LOG_FORMAT_MSG = 128,
    LOG_DF_FILE_STATS = 177,
    LOG_SRTL_MSG = 178,
    LOG_EVENT_MSG = 181,
    LOG_ERROR_MSG = 184,
    LOG_PSCN_MSG = 188,
    LOG_PSCE_MSG = 189,
    LOG_PSCD_MSG = 190,
    LOG_FILE_MSG = 197,
    LOG_VER_MSG = 201,
    LOG_RCOUT2_MSG = 202,
    LOG_FENCE_MSG = 204,
};

#pragma pack(push, 1)

// Describes one message type, with no time field: 3 + 1 + 1 + 4 + 16 + 64 = 89 bytes. Like every
// struct in this block it is stored in the processor's own byte order, so the little-endian layout
// needs a little-endian processor.
struct log_Format {
    LOG_PACKET_HEADER
    uint8_t type;
    uint8_t length;
    char name[4];
    char format[16];
    char labels[64];
};

struct log_Unit {
    LOG_PACKET_HEADER
    uint64_t time_us;
    char type;
    char unit[64];
};

// Adds the units and multipliers for one message type, as the FMT record has no room for them;
// format_type is what links the two.
struct log_Format_Units {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t format_type;
    char units[16];
    char multipliers[16];
};

// The factor is a double, format letter d, so the record is 3 + 8 + 1 + 8 = 20 bytes.
struct log_Format_Multiplier {
    LOG_PACKET_HEADER
    uint64_t time_us;
    char type;
    double multiplier;
};

struct log_Parameter {
    LOG_PACKET_HEADER
    uint64_t time_us;
    // Text of letter N: a name of 16 characters fills the field and leaves no terminator.
    char name[16];
    float value;
    float default_value;
};

struct log_Message {
    LOG_PACKET_HEADER
    uint64_t time_us;
    char msg[64];
};

// The first of the three bytes is logged with letter M and the second with B; both are one byte
// wide, so only the format tells a reader to treat them differently.
struct log_Mode {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t mode;
    uint8_t mode_num;
    uint8_t mode_reason;
};

struct log_Event {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t id;
};

struct log_Error {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t sub_system;
    uint8_t error_code;
};

// Stops at 14 channels because a format holds 16 letters: Q and 16 times H would be 17. Channels
// 15 and 16 go to log_RCI2.
struct log_RCIN {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint16_t chan[14];
};

struct log_RCI2 {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint16_t chan15;
    uint16_t chan16;
    uint16_t override_mask;
    uint8_t flags;
};

struct log_RCOUT {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint16_t chan[14];
};

// Continues log_RCOUT, so chan[0] here is output 15 and chan[3] is output 18.
struct log_RCOUT2 {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint16_t chan[4];
};

struct log_RSSI {
    LOG_PACKET_HEADER
    uint64_t time_us;
    float rx_rssi;
    float rx_link_quality;
};

struct log_POWR {
    LOG_PACKET_HEADER
    uint64_t time_us;
    float vcc;
    float vservo;
    uint16_t flags;
    uint16_t accumulated_flags;
    uint8_t safety_and_arm;
};

// Latitude and longitude are integers in 1e-7 degrees, since a float has too few digits for them;
// 475000000 stands for 47.5 degrees. The altitude is a float in metres.
struct log_Cmd {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint16_t command_total;
    uint16_t sequence;
    uint16_t command;
    float param1;
    float param2;
    float param3;
    float param4;
    int32_t latitude;
    int32_t longitude;
    float altitude;
    uint8_t frame;
};

struct log_MAVLink_Command {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t target_system;
    uint8_t target_component;
    uint8_t source_system;
    uint8_t source_component;
    uint8_t frame;
    uint16_t command;
    float param1;
    float param2;
    float param3;
    float param4;
    // Logged with the plain integer letter i and no unit, unlike the latitude and longitude in
    // log_Cmd, so a reader gets the raw numbers.
    int32_t x;
    int32_t y;
    float z;
    uint8_t result;
    uint8_t was_command_long;
};

struct log_Radio {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t rssi;
    uint8_t remrssi;
    uint8_t txbuf;
    uint8_t noise;
    uint8_t remnoise;
    uint16_t rxerrors;
    uint16_t fixed;
};

// The nine field values are int16 in thousandths of a Gauss, which keeps the record at 35 bytes;
// 250 reads as 0.25 Gauss.
struct log_MAG {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t instance;
    int16_t mag_x, mag_y, mag_z;
    int16_t offset_x, offset_y, offset_z;
    int16_t motor_offset_x, motor_offset_y, motor_offset_z;
    uint8_t health;
    uint32_t sample_ms;
};

struct log_CSRV {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t id;
    float position;
    float force;
    float speed;
    uint8_t power_pct;
    float pos_cmd;
    float voltage;
    float current;
    float mot_temp;
    float pcb_temp;
    uint8_t error;
};

// Ten floats and a flags byte behind the time: 3 + 8 + 40 + 1 = 52 bytes. It is logged as a
// stream, so its size weighs on the log rate.
struct log_PID {
    LOG_PACKET_HEADER
    uint64_t time_us;
    float target;
    float actual;
    float error;
    float P;
    float I;
    float D;
    float FF;
    float DFF;
    float Dmod;
    float slew_rate;
    uint8_t flags;
};

struct log_SRTL {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t active;
    uint16_t num_points;
    uint16_t max_points;
    uint8_t action;
    float N;
    float E;
    float D;
};

// One axis of the position controller. The same struct serves north, east and down, and the row's
// labels carry the axis letter.
struct log_PSCx {
    LOG_PACKET_HEADER
    uint64_t time_us;
    float pos_target;
    float pos;
    float vel_desired;
    float vel_target;
    float vel;
    float accel_desired;
    float accel_target;
    float accel;
};

struct log_Rally {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t total;
    uint8_t sequence;
    int32_t latitude;
    int32_t longitude;
    // Centimetres in an int16, so the range is about -327 to 327 metres; 1500 reads as 15 m.
    int16_t altitude;
    uint8_t flags;
};

struct log_Fence {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t total;
    uint8_t sequence;
    uint8_t type;
    int32_t latitude;
    int32_t longitude;
    uint8_t vertex_count;
    float radius;
};

// The long text sits in the middle, so board_id lies at byte 86 of the record and depends on
// packing, as it follows fields of odd total length.
struct log_VER {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t board_type;
    uint16_t board_subtype;
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
    uint8_t fw_type;
    uint32_t git_hash;
    char fw_string[64];
    uint16_t board_id;
    uint8_t build_type;
};

struct log_DSF {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint32_t dropped;
    uint16_t blocks;
    uint32_t bytes;
    uint32_t buf_space_min;
    uint32_t buf_space_max;
    uint32_t buf_space_avg;
};

struct log_DMS {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint32_t intervals;
    uint32_t dropped;
    uint32_t retries;
    uint32_t resends;
    uint8_t state_free_avg;
    uint8_t state_free_min;
    uint8_t state_free_max;
    uint8_t state_pending_avg;
    uint8_t state_pending_min;
    uint8_t state_pending_max;
    uint8_t state_sent_avg;
    uint8_t state_sent_min;
    uint8_t state_sent_max;
};

// A piece of a file, at most 64 bytes. The record is 88 bytes whatever the piece holds, so length
// has to tell how many data bytes count. There is no time field.
struct log_File {
    LOG_PACKET_HEADER
    char filename[16];
    uint32_t offset;
    uint8_t length;
    char data[64];
};

#pragma pack(pop)

// These stop a build in which an edit or lost packing changes a record's size. They do not notice
// two fields of equal width that were swapped, nor a format string that no longer fits its struct.
static_assert(sizeof(log_Format) == 89, "FMT");
static_assert(sizeof(log_Unit) == 76, "UNIT");
static_assert(sizeof(log_Format_Units) == 44, "FMTU");
static_assert(sizeof(log_Format_Multiplier) == 20, "MULT");
static_assert(sizeof(log_Parameter) == 35, "PARM");
static_assert(sizeof(log_Message) == 75, "MSG");
static_assert(sizeof(log_Mode) == 14, "MODE");
static_assert(sizeof(log_Event) == 12, "EV");
static_assert(sizeof(log_Error) == 13, "ERR");
static_assert(sizeof(log_RCIN) == 39, "RCIN");
static_assert(sizeof(log_RCI2) == 18, "RCI2");
static_assert(sizeof(log_RCOUT) == 39, "RCOU");
static_assert(sizeof(log_RCOUT2) == 19, "RCO2");
static_assert(sizeof(log_RSSI) == 19, "RSSI");
static_assert(sizeof(log_POWR) == 24, "POWR");
static_assert(sizeof(log_Cmd) == 46, "CMD");
static_assert(sizeof(log_MAVLink_Command) == 48, "MAVC");
static_assert(sizeof(log_Radio) == 20, "RAD");
static_assert(sizeof(log_MAG) == 35, "MAG");
static_assert(sizeof(log_CSRV) == 46, "CSRV");
static_assert(sizeof(log_PID) == 52, "PID");
static_assert(sizeof(log_SRTL) == 29, "SRTL");
static_assert(sizeof(log_PSCx) == 43, "PSC");
static_assert(sizeof(log_Rally) == 24, "RALY");
static_assert(sizeof(log_Fence) == 27, "FNCE");
static_assert(sizeof(log_VER) == 89, "VER");
static_assert(sizeof(log_DSF) == 33, "DSF");
static_assert(sizeof(log_DMS) == 36, "DMS");
static_assert(sizeof(log_File) == 88, "FILE");

// Rows of the message table for the records above, in the order the vehicle's table
// lists them among its other rows; the vehicle builds its table from these.
#define LOG_ROW(id, type, name, fmt, labels, units, mults, streaming) \
    {uint8_t(id), uint8_t(sizeof(type)), name, fmt, labels, units, mults, streaming}

// The argument must be a string literal, as the pieces are joined by the compiler: "N" gives
// TimeUS,TPN,PN,DVN,TVN,VN,DAN,TAN,AN, nine labels for the nine letters of Qffffffff.
#define LOG_PSC_LABELS(a) "TimeUS,TP" a ",P" a ",DV" a ",TV" a ",V" a ",DA" a ",TA" a ",A" a
// The rows differ only in id and name. They are marked as streaming, so the rate limiter may drop
// some of these records.
#define LOG_PID_ROW(id, name) \
    LOG_ROW(id, log_PID, name, "QffffffffffB", "TimeUS,Tar,Act,Err,P,I,D,FF,DFF,Dmod,SRate,Flags", \
            "s-----------", "F-----------", true)

// The records that describe the others, FMT itself included. Like the row macros below, it ends
// without a comma, so the table that uses it has to add one.
#define LOG_STRUCTURE_FORMATS                                                                            \
    LOG_ROW(LOG_FORMAT_MSG, log_Format, "FMT", "BBnNZ", "Type,Length,Name,Format,Columns", "-b---", "-----", \
            false),                                                                                      \
    LOG_ROW(LOG_UNIT_MSG, log_Unit, "UNIT", "QbZ", "TimeUS,Id,Label", "s--", "F--", false),              \
    LOG_ROW(LOG_FORMAT_UNITS_MSG, log_Format_Units, "FMTU", "QBNN", "TimeUS,FmtType,UnitIds,MultIds",     \
            "s---", "F---", false),                                                                      \
    LOG_ROW(LOG_MULT_MSG, log_Format_Multiplier, "MULT", "Qbd", "TimeUS,Id,Mult", "s--", "F--", false),   \
    LOG_ROW(LOG_PARAMETER_MSG, log_Parameter, "PARM", "QNff", "TimeUS,Name,Value,Default", "s---", "F---", \
            false)

#define LOG_STRUCTURE_MSG                                                                                  \
    LOG_ROW(LOG_MESSAGE_MSG, log_Message, "MSG", "QZ", "TimeUS,Message", "s-", "F-", false)

// Labels continue the channel numbers across records: C1 to C14 in the first of each pair and C15
// onwards in the second. The values are pulse widths in microseconds, unit letter Y.
#define LOG_STRUCTURE_RC                                                                                   \
    LOG_ROW(LOG_RCIN_MSG, log_RCIN, "RCIN", "QHHHHHHHHHHHHHH",                                           \
            "TimeUS,C1,C2,C3,C4,C5,C6,C7,C8,C9,C10,C11,C12,C13,C14", "sYYYYYYYYYYYYYY", "F--------------", \
            false),                                                                                      \
    LOG_ROW(LOG_RCIN2_MSG, log_RCI2, "RCI2", "QHHHB", "TimeUS,C15,C16,OMask,Flags", "sYY--", "F----",      \
            false),                                                                                      \
    LOG_ROW(LOG_RCOUT_MSG, log_RCOUT, "RCOU", "QHHHHHHHHHHHHHH",                                         \
            "TimeUS,C1,C2,C3,C4,C5,C6,C7,C8,C9,C10,C11,C12,C13,C14", "sYYYYYYYYYYYYYY", "F--------------", \
            false),                                                                                      \
    LOG_ROW(LOG_RCOUT2_MSG, log_RCOUT2, "RCO2", "QHHHH", "TimeUS,C15,C16,C17,C18", "sYYYY", "F----", false)

#define LOG_STRUCTURE_RSSI LOG_ROW(LOG_RSSI_MSG, log_RSSI, "RSSI", "Qff", "TimeUS,RXRSSI,RXLQ", "s--", "F--", false)
#define LOG_STRUCTURE_POWR                                                                                 \
    LOG_ROW(LOG_POWR_MSG, log_POWR, "POWR", "QffHHB", "TimeUS,Vcc,VServo,Flags,AccFlags,Safety", "svv---", \
            "F00---", false)
#define LOG_STRUCTURE_RSSI_POWR LOG_STRUCTURE_RSSI, LOG_STRUCTURE_POWR

// The MAVC format uses all 16 letters, so another field cannot be added to that message. In CMD
// the letters D, U and G mark latitude and longitude in 1e-7 degrees.
#define LOG_STRUCTURE_CMD_MAVC_RAD                                                                         \
    LOG_ROW(LOG_CMD_MSG, log_Cmd, "CMD", "QHHHffffLLfB",                                                  \
            "TimeUS,CTot,CNum,CId,Prm1,Prm2,Prm3,Prm4,Lat,Lng,Alt,Frame", "s-------DUm-", "F-------GG0-",   \
            false),                                                                                      \
    LOG_ROW(LOG_MAVLINK_COMMAND_MSG, log_MAVLink_Command, "MAVC", "QBBBBBHffffiifBB",                     \
            "TimeUS,TS,TC,SS,SC,Fr,Cmd,P1,P2,P3,P4,X,Y,Z,Res,WL", "s---------------", "F---------------",   \
            false),                                                                                      \
    LOG_ROW(LOG_RADIO_MSG, log_Radio, "RAD", "QBBBBBHH", "TimeUS,RSSI,RemRSSI,TxBuf,Noise,RemNoise,RxErrors,Fixed", \
            "s-------", "F-------", false)

// The # in the units marks the column that holds the instance number, which lets a reader separate
// several compasses in one message type.
#define LOG_STRUCTURE_MAG                                                                                  \
    LOG_ROW(LOG_MAG_MSG, log_MAG, "MAG", "QBhhhhhhhhhBI", "TimeUS,I,MagX,MagY,MagZ,OfsX,OfsY,OfsZ,MOX,MOY,MOZ,Health,S", \
            "s#GGGGGGGGG-s", "F-CCCCCCCCC-F", false)

#define LOG_STRUCTURE_MODE                                                                                 \
    LOG_ROW(LOG_MODE_MSG, log_Mode, "MODE", "QMBB", "TimeUS,Mode,ModeNum,Rsn", "s---", "F---", false)

// The short labels keep the list within 64 characters. F, P and S stand for the free, pending and
// sent states, followed by a, mn or mx for average, minimum and maximum.
#define LOG_STRUCTURE_DMS                                                                                  \
    LOG_ROW(LOG_DMS_MSG, log_DMS, "DMS", "QIIIIBBBBBBBBB", "TimeUS,N,Dp,RT,RS,Fa,Fmn,Fmx,Pa,Pmn,Pmx,Sa,Smn,Smx", \
            "s-------------", "F-------------", false)

#define LOG_STRUCTURE_SRTL                                                                                 \
    LOG_ROW(LOG_SRTL_MSG, log_SRTL, "SRTL", "QBHHBfff", "TimeUS,Active,NumPts,MaxPts,Action,N,E,D", "s----mmm", \
            "F----000", false)

// Here too # marks the instance column, the servo's id. Position, force and speed carry no unit,
// while the commanded position is in degrees.
#define LOG_STRUCTURE_CSRV                                                                                 \
    LOG_ROW(LOG_CSRV_MSG, log_CSRV, "CSRV", "QBfffBfffffB", "TimeUS,Id,Pos,Force,Speed,Pow,PosCmd,V,A,MotT,PCBT,Err", \
            "s#---%dvAOO-", "F-000000000-", false)

#define LOG_STRUCTURE_PID                                                                                  \
    LOG_PID_ROW(LOG_PIDR_MSG, "PIDR"), LOG_PID_ROW(LOG_PIDP_MSG, "PIDP"), LOG_PID_ROW(LOG_PIDY_MSG, "PIDY"), \
        LOG_PID_ROW(LOG_PIDA_MSG, "PIDA"), LOG_PID_ROW(LOG_PIDS_MSG, "PIDS"), LOG_PID_ROW(LOG_PIDN_MSG, "PIDN"), \
        LOG_PID_ROW(LOG_PIDE_MSG, "PIDE")

// FMn, FMx and FAv in DSF are the least, greatest and average free buffer space. The rally
// altitude has multiplier B, 0.01, because it is stored in centimetres.
#define LOG_STRUCTURE_FNCE_DSF_RALY                                                                        \
    LOG_ROW(LOG_FENCE_MSG, log_Fence, "FNCE", "QBBBLLBf", "TimeUS,Tot,Seq,Type,Lat,Lng,Count,Radius", "s---DU-m", \
            "F---GG--", false),                                                                          \
    LOG_ROW(LOG_DF_FILE_STATS, log_DSF, "DSF", "QIHIIII", "TimeUS,Dp,Blk,Bytes,FMn,FMx,FAv", "s--b---", "F--0---", \
            false),                                                                                      \
    LOG_ROW(LOG_RALLY_MSG, log_Rally, "RALY", "QBBLLhB", "TimeUS,Tot,Seq,Lat,Lng,Alt,Flags", "s--DUm-", "F--GGB-", \
            false)

#define LOG_STRUCTURE_EV                                                                                   \
    LOG_ROW(LOG_EVENT_MSG, log_Event, "EV", "QB", "TimeUS,Id", "s-", "F-", false)

#define LOG_STRUCTURE_ERR                                                                                  \
    LOG_ROW(LOG_ERROR_MSG, log_Error, "ERR", "QBB", "TimeUS,Subsys,ECode", "s--", "F--", false)

// Three rows over one struct. The units run in the order of the fields: two positions in m, three
// speeds in m/s, three accelerations in m/s/s.
#define LOG_STRUCTURE_PSC                                                                                  \
    LOG_ROW(LOG_PSCN_MSG, log_PSCx, "PSCN", "Qffffffff", LOG_PSC_LABELS("N"), "smmnnnooo", "F00000000", true), \
        LOG_ROW(LOG_PSCE_MSG, log_PSCx, "PSCE", "Qffffffff", LOG_PSC_LABELS("E"), "smmnnnooo", "F00000000", true), \
        LOG_ROW(LOG_PSCD_MSG, log_PSCx, "PSCD", "Qffffffff", LOG_PSC_LABELS("D"), "smmnnnooo", "F00000000", true)

#define LOG_STRUCTURE_FILE                                                                                 \
    LOG_ROW(LOG_FILE_MSG, log_File, "FILE", "NIBZ", "FileName,Offset,Length,Data", "-bb-", "-00-", false)

// NVJ is the label of board_id and BU that of build_type, the two fields behind the firmware text.
#define LOG_STRUCTURE_VER                                                                                  \
    LOG_ROW(LOG_VER_MSG, log_VER, "VER", "QBHBBBBIZHB", "TimeUS,BT,BST,Maj,Min,Pat,FWT,GH,FWS,NVJ,BU",     \
            "s----------", "F----------", false)
