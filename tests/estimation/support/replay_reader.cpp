/*
 * Checks a parsed log against a fixed table of record layouts, copies the matching payloads out of
 * the raw bytes, and hands them to a data layer by name. `read` compares the whole table with the
 * log's own descriptions first and returns an error with no records on the first mismatch. `feed`
 * then finds the message type for a record's name and copies the payload into it. Each replay
 * record points back into the log given to `read`, so that log must outlive the result.
 */
#include "tests/estimation/support/replay_reader.h"

#include <string.h>

#include "estimation/dal/dal.h"

namespace replay {

const std::vector<Layout> &layouts()
{
    // Built on the first call and kept for the rest of the program, so the pointers `layout`
    // returns into it stay valid.
    static const std::vector<Layout> table = {
        {"RFRH", 129, "QI", "TimeUS,TF"},
        {"RFRF", 130, "BB", "FTypes,Slow"},
        {"RFRN", 138, "iiifIfffBBB", "HLat,HLon,HAlt,E2T,AM,TX,TY,TZ,VC,EKT,Flags"},
        {"REV3", 134, "B", "Event"},
        {"RSO3", 135, "iii", "Lat,Lon,Alt"},
        {"RISH", 139, "HBBfBB", "LR,PG,PA,LD,AC,GC"},
        {"RISI", 140, "ffffffffBB", "DVX,DVY,DVZ,DAX,DAY,DAZ,DVDT,DADT,Flags,I"},
        {"RBRH", 141, "BB", "Primary,NumInst"},
        {"RBRI", 142, "IfBB", "LastUpdate,Alt,H,I"},
        {"RGPH", 145, "BB", "NumInst,Primary"},
        {"RGPI", 146, "ffffBBBB", "OX,OY,OZ,Lg,Flags,Stat,NSats,I"},
        {"RGPJ", 147, "IffffffIiiiffHB", "TS,VX,VY,VZ,SA,Y,YA,YT,Lat,Lon,Alt,HA,VA,HD,I"},
        {"RMGH", 153, "fBBBBBBB", "Dec,Avail,NumInst,AutoDec,NumEna,LOE,C,FUsable"},
        {"RMGI", 154, "IffffffBBBB", "LU,OX,OY,OZ,FX,FY,FZ,UFY,H,HSF,I"},
        {"RASH", 148, "BB", "Primary,NumInst"},
        {"RASI", 149, "fIBBB", "pd,UpdateMS,H,Use,I"},
        {"RRNH", 143, "hhB", "GCl,MaxD,NumSensors"},
        {"RRNI", 144, "fffHBBB", "PX,PY,PZ,Dist,Orient,Status,I"},
        {"RVOH", 152, "fffIBB", "OX,OY,OZ,Del,H,Ena"},
        {"ROFH", 155, "ffffIffffB", "FX,FY,GX,GY,Tms,PX,PY,PZ,HgtOvr,Qual"},
        {"REPH", 156, "fffffffffIIH", "PX,PY,PZ,Q1,Q2,Q3,Q4,PEr,AEr,TS,RT,D"},
        {"REVH", 158, "ffffIH", "VX,VY,VZ,Er,TS,D"},
        {"RBOH", 160, "ffffffffIfffH", "Q,DPX,DPY,DPZ,DAX,DAY,DAZ,DT,TS,OX,OY,OZ,D"},
    };
    return table;
}

const Layout *layout(const std::string &name)
{
    for (const Layout &l : layouts()) {
        if (name == l.name) {
            return &l;
        }
    }
    return nullptr;
}

namespace {

std::string joined(const std::vector<std::string> &labels)
{
    std::string out;
    for (const std::string &l : labels) {
        // The comma goes before every label but the first: "TimeUS" and "TF" give "TimeUS,TF", the
        // form the table holds.
        out += (out.empty() ? "" : ",") + l;
    }
    return out;
}

// The log's description of `l` matches the layout.
std::string check_description(const logreader::Log &log, const Layout &l)
{
    auto it = log.formats.find(l.id);
    if (it == log.formats.end()) {
        return "";  // not in this log
    }
    const logreader::Format &f = it->second;
    // `hand` copies the payload byte for byte into a struct, so a field that has moved or changed
    // type would be misread without an error; name, types and labels must all agree.
    if (f.name != l.name || f.format != l.format || joined(f.labels) != l.labels) {
        return std::string("the log describes id ") + std::to_string(l.id) + " as " + f.name + " " + f.format;
    }
    return "";
}

template <typename T>
bool hand(NV_DAL &dal, const Record &r)
{
    // The copy takes exactly sizeof(T) bytes, so a shorter or longer payload is refused before the
    // data layer sees anything.
    if (r.payload.size() != sizeof(T)) {
        return false;
    }
    T msg;
    memcpy(&msg, r.payload.data(), sizeof(T));
    dal.handle_message(msg);
    return true;
}

}  // namespace

Replay read(const logreader::Log &log, const std::vector<uint8_t> &bytes)
{
    Replay out;
    for (const Layout &l : layouts()) {
        const std::string error = check_description(log, l);
        if (!error.empty()) {
            out.error = error;
            return out;
        }
    }
    for (const logreader::Record &r : log.records) {
        const Layout *l = layout(r.name);
        // Both name and id have to fit; a record carrying a replay name under a different id is
        // skipped like any other record.
        if (l == nullptr || r.id != l->id) {
            continue;
        }
        const size_t length = log.formats.at(r.id).length;
        // The length counts the 3 header bytes: a record of length 5 at offset 100 gives the
        // payload bytes 103 and 104.
        out.records.push_back({&r, r.name, std::vector<uint8_t>(bytes.begin() + long(r.offset) + 3,
                                                               bytes.begin() + long(r.offset + length))});
    }
    return out;
}

bool feed(NV_DAL &dal, const Record &r)
{
    // REV3 and RSO3 have layouts but no handler here, so `read` returns them while `feed` answers
    // false and leaves them to its caller.
    static const struct {
        const char *name;
        bool (*hand)(NV_DAL &, const Record &);
    } handlers[] = {
        {"RFRH", hand<log_RFRH>}, {"RFRF", hand<log_RFRF>}, {"RFRN", hand<log_RFRN>}, {"RISH", hand<log_RISH>},
        {"RISI", hand<log_RISI>}, {"RBRH", hand<log_RBRH>}, {"RBRI", hand<log_RBRI>}, {"RGPH", hand<log_RGPH>},
        {"RGPI", hand<log_RGPI>}, {"RGPJ", hand<log_RGPJ>}, {"RMGH", hand<log_RMGH>}, {"RMGI", hand<log_RMGI>},
        {"RASH", hand<log_RASH>}, {"RASI", hand<log_RASI>}, {"RRNH", hand<log_RRNH>}, {"RRNI", hand<log_RRNI>},
        {"RVOH", hand<log_RVOH>}, {"ROFH", hand<log_ROFH>}, {"REPH", hand<log_REPH>}, {"REVH", hand<log_REVH>},
        {"RBOH", hand<log_RBOH>},
    };
    for (const auto &h : handlers) {
        if (r.name == h.name) {
            return h.hand(dal, r);
        }
    }
    return false;
}

}  // namespace replay
