// The one parameter table shared by the parameter tests. It has every type, every row
// flag, three levels of groups, groups behind pointers (at the top level and as a
// member), groups whose table is reached through a pointer, vectors at the top level
// and in groups, a group hidden by its enable parameter, a frame-masked row and a key
// above 255.
//
// Full names (top-level keys in brackets):
//   [0] FORMAT_VERSION  INT16, default 0
//   [1] SCALAR_I8       INT8, default 5
//   [2] SCALAR_F        FLOAT, default 1.5
//   [3] TOP_VEC         VECTOR3F, default 0 (listed as TOP_VEC_X/_Y/_Z)
//   [4] TOP_HIDDEN      INT32, hidden
//   [5] OUT_ group (Outer):
//       OUT_GAIN (idx 1, FLOAT 2.5), OUT_COUNT (2, INT32 100000), OUT_OFS (3, VECTOR3F),
//       OUT_HIDE (4, INT16, hidden), OUT_INTERNAL (5, FLOAT, internal use only),
//       OUT_QUAD (6, FLOAT, frame mask 0x01), OUT_PDEF (7, FLOAT, default stored 4 bytes
//       before the variable: 7.25), OUT_I16 (8, INT16 default 300),
//       OUT_M_ nested (9, Middle): OUT_M_MODE (idx 0 -> 63, INT8 3), OUT_M_OFFS (1, VECTOR3F 1),
//           OUT_M_I_ nested (2, Inner): OUT_M_I_DEPTH (1, INT16 -7), OUT_M_I_ZERO (idx 0 -> 63, FLOAT)
//       OUT_B_ pointer member (10, Backend, null until created):
//           OUT_B_RATE (idx 0 with FLAG_NO_SHIFT -> 0, FLOAT 50), OUT_B_ID (1, INT32)
//   [6] PTR_ group through a top-level pointer (Backend, null until created)
//   [7] DIS_ group (Switched): DIS_ENABLE (idx 0, INT8 enable, default 0), DIS_A .. DIS_E
//   [8] INFO_ group whose table is reached through a pointer (null until set): INFO_X
//   [9] HEX_ONLY        INT8, frame mask 0x02
//   [300] BIGKEY        INT16, default 12
#pragma once

#include "core/param/param.h"

namespace fixture {

struct Backend {
    static const NV_Param::GroupInfo var_info[];
    NV_Float rate;
    NV_Int32 id;
};

struct Inner {
    static const NV_Param::GroupInfo var_info[];
    NV_Int16 depth;
    NV_Float zero;
};

struct Middle {
    static const NV_Param::GroupInfo var_info[];
    NV_Int8 mode;
    NV_Vector3f offs;
    Inner inner;
};

struct Outer {
    static const NV_Param::GroupInfo var_info[];
    NV_Float gain;
    NV_Int32 count;
    NV_Vector3f ofs;
    NV_Int16 hide;
    NV_Float internal;
    NV_Float quad;
    float pdef_default;
    NV_Float pdef;
    NV_Int16 i16;
    Middle mid;
    Backend *backend;
};

struct Switched {
    static const NV_Param::GroupInfo var_info[];
    NV_Int8 enable;
    NV_Float a, b, c, d, e;
};

struct InfoGroup {
    NV_Int8 x;
};

extern NV_Int16 format_version;
extern NV_Int8 scalar_i8;
extern NV_Float scalar_f;
extern NV_Vector3f top_vec;
extern NV_Int32 top_hidden;
extern Outer outer;
extern Backend *top_backend;
extern Switched switched;
extern InfoGroup info_group;
extern const NV_Param::GroupInfo *info_group_table;
extern const NV_Param::GroupInfo info_group_rows[];
extern NV_Int8 hex_only;
extern NV_Int16 bigkey;

extern const NV_Param::Info var_info[];
constexpr uint16_t kNumVars = 11;

// Every variable at its table default, no dynamic object, frame flags 0.
void reset_values();

}  // namespace fixture
