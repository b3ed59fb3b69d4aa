// "@PARAM/param.pck" on the host board over the parameter tests' table: downloads with
// several client read sizes read back by a decoder written here from the format alone,
// queries, re-reads, uploads, and malformed uploads that must change nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "board/hal/storage.h"
#include "core/filesystem/filesystem.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/filesystem/file_pieces.h"
#include "tests/core/param/param_fixture.h"

namespace {

using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

// Keeps the parameter storage in memory, zeroed at the start. Neither copy checks its range, so
// `loc + n` must stay within HAL_STORAGE_SIZE.
class RamStorage final : public NV_HAL::Storage {
public:
    void init() override {}
    void read_block(void *dst, uint16_t loc, size_t n) override { memcpy(dst, image + loc, n); }
    void write_block(uint16_t loc, const void *src, size_t n) override { memcpy(image + loc, src, n); }
    uint8_t image[NV_HAL::HAL_STORAGE_SIZE] = {};
};

// Holds an entry from the live list or from a decoded file, so the two can be compared field by
// field. In a decoded entry without a default, default_value is NaN.
struct Param {
    std::string name;
    uint8_t type;
    float value;
    float default_value;
};

// The parameter list as the enumeration gives it.
std::vector<Param> listed()
{
    std::vector<Param> out;
    NV_Param::ParamToken token{};
    nv_var_type type;
    float def = 0;
    // first() and next_scalar() share the token, and each refreshes `type` and `def` for the
    // parameter it returns, so the loop body has to use them before the next step. Values pass
    // through float, which rounds integers beyond 2^24; tests of larger ones read the parameter
    // directly.
    for (NV_Param *ap = NV_Param::first(&token, &type, &def); ap != nullptr;
         ap = NV_Param::next_scalar(&token, &type, &def)) {
        // Room for a name of 16 characters and its terminator.
        char name[17];
        NV_Param::copy_name_token(token, name, sizeof(name));
        out.push_back({name, uint8_t(type), ap->cast_to_float(type), def});
    }
    return out;
}

// An empty `error` means the whole file decoded. `has_default` runs parallel to `entries`, one
// flag for each.
struct Decoded {
    uint16_t magic = 0;
    uint16_t count = 0;
    uint16_t total = 0;
    std::vector<Param> entries;
    std::vector<bool> has_default;
    std::string error;
};

// Turns the value bytes into a float by type code: 1, 2 and 3 are signed integers of one, two and
// four bytes, and other codes are read as a float.
float read_value(const uint8_t *p, uint8_t type)
{
    switch (type) {
    case 1:
        return float(int8_t(p[0]));
    case 2:
        // The low byte comes first and the cast brings back the sign: D4 FE becomes 0xFED4, which
        // is -300.
        return float(int16_t(p[0] | p[1] << 8));
    case 3: {
        int32_t v;
        memcpy(&v, p, 4);
        return float(v);
    }
    default: {
        float f;
        memcpy(&f, p, 4);
        return f;
    }
    }
}

// Reads a download. `block` is the client's read size: no entry's last field may
// straddle a block boundary.
Decoded decode(const std::string &file, uint32_t block)
{
    Decoded d;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(file.data());
    if (file.size() < 6) {
        d.error = "short";
        return d;
    }
    d.magic = uint16_t(b[0] | b[1] << 8);
    d.count = uint16_t(b[2] | b[3] << 8);
    d.total = uint16_t(b[4] | b[5] << 8);
    size_t pos = 6;
    std::string previous;
    // The count in the header decides when to stop, so padding is skipped only ahead of an entry;
    // bytes left after the last one are reported as trailing.
    while (d.entries.size() < d.count) {
        if (pos >= file.size()) {
            d.error = "ends after " + std::to_string(d.entries.size()) + " entries";
            return d;
        }
        // An entry's first byte holds its non-zero type code, so a zero byte here can only be
        // filler.
        if (b[pos] == 0) {
            pos++;  // padding
            continue;
        }
        const uint8_t type = b[pos] & 0x0F;
        const bool with_default = (b[pos] & 0x10) != 0;
        // The second byte packs two lengths: the low half is the number of characters shared with
        // the previous name, the high half is the number of new ones less one. So 0x23 means 3
        // shared and 3 new.
        const size_t common = b[pos + 1] & 0x0F;
        const size_t suffix = (b[pos + 1] >> 4) + 1;
        const size_t size = type == 1 ? 1 : type == 2 ? 2 : 4;
        const std::string name = previous.substr(0, common) + file.substr(pos + 2, suffix);
        const size_t value_at = pos + 2 + suffix;
        // With a default, two values of the same size follow the name, the current one first.
        const size_t end = value_at + size * (with_default ? 2 : 1);
        if (end > file.size() || common > previous.size()) {
            d.error = "bad entry " + name;
            return d;
        }
        // `p` is how many bytes of the entry lie past the last block boundary. For a 4-byte value
        // and blocks of 5, an end at 12 gives 2, so the value is split at 10; ends at 14 or 15
        // give 4 or 0 and are fine. Blocks smaller than the value cannot avoid a split and are not
        // checked.
        const size_t p = end % block;
        if (size > 1 && block >= size && p >= 1 && p < size) {
            d.error = name + " straddles a block";
            return d;
        }
        d.entries.push_back({name, type, read_value(b + value_at, type),
                             with_default ? read_value(b + value_at + size, type) : NAN});
        d.has_default.push_back(with_default);
        previous = name;
        pos = end;
    }
    if (pos != file.size()) {
        d.error = "trailing bytes";
    }
    return d;
}

std::string download(const char *path, uint32_t read_size)
{
    const int fd = NV::FS().open(path, NV_O_RDONLY);
    // Descriptors 512 to 767 belong to this backend. A failed open gives -1 / 256 = 0 and fails
    // here too.
    EXPECT_EQ(fd / 256, 2);
    // Starts as an error so that the check below passes only if the final read really returned 0;
    // a download cut off by a read error would otherwise look like a short file.
    int32_t last = -1;
    const std::string out = file_pieces::read_and_close(fd, read_size, &last);
    EXPECT_EQ(last, 0);
    return out;
}

// An upload entry: full names, no prefix sharing unless asked.
struct UploadEntry {
    uint8_t type;
    std::string name;
    std::string value;  // raw little-endian bytes
};

// Gives the bytes in host order. The template type has to fit the entry's type code, because
// upload_file() does not compare the two.
template <typename T>
std::string raw(T v)
{
    return std::string(reinterpret_cast<const char *>(&v), sizeof(v));
}

std::string upload_file(const std::vector<UploadEntry> &entries)
{
    std::string body;
    std::string previous;
    for (const UploadEntry &e : entries) {
        size_t common = 0;
        // Shares at most 15 characters, the most that half a byte holds, and leaves at least one
        // new character because the suffix length is stored less one. "SCALAR_F" after "SCALAR_I8"
        // shares 7 and adds "F", giving the byte 0x07.
        while (common < 15 && common < previous.size() && common + 1 < e.name.size() &&
               previous[common] == e.name[common]) {
            common++;
        }
        body += char(e.type);
        body += char(common | (e.name.size() - common - 1) << 4);
        body += e.name.substr(common) + e.value;
        previous = e.name;
    }
    // The third field is the length of the whole file, these 6 bytes included.
    const uint16_t head[3] = {0x671B, uint16_t(entries.size()), uint16_t(6 + body.size())};
    return std::string(reinterpret_cast<const char *>(head), 6) + body;
}

int upload(const std::string &bytes, size_t piece = 40)
{
    const int fd = NV::FS().open("@PARAM/param.pck", NV_O_WRONLY);
    // 512 is 2 * 256, the start of the same descriptor range that download() checks.
    EXPECT_GE(fd, 512);
    return file_pieces::write_and_close(fd, bytes, piece);
}

// A snapshot in list order; comparing two of them shows whether an upload changed a listed value.
std::vector<float> values()
{
    std::vector<float> v;
    for (const Param &p : listed()) {
        v.push_back(p.value);
    }
    return v;
}

// The parameters are global variables, so each body runs in its own process and starts from the
// same state. The storage has to be installed before setup() and load_all(), since loading reads
// from it.
void on_board(const std::function<void()> &body)
{
    TempDir dir;
    card_board::CardBoard board(dir.path());
    EXPECT_TRUE(in_fresh_process([&] {
        ASSERT_TRUE(board.run([&](sim::sdcard::SdCard &) {
            static RamStorage storage;
            NV_HAL::get_HAL_mutable().storage = &storage;
            fixture::reset_values();
            NV_Param::setup();
            NV_Param::load_all();
            body();
        }));
    }));
}

TEST(ParamFile, DownloadsDecodeForEveryReadSize)
{
    on_board([] {
        fixture::scalar_i8.set(-7);
        fixture::outer.gain.set(3.25f);
        fixture::bigkey.set(-300);
        // Taken after the three changes above, so the downloads must show current values and not
        // defaults.
        const std::vector<Param> expected = listed();
        // Blocks of 5 and 9 bytes make padding frequent, 3 is smaller than a 4-byte value, so such
        // values may be split, and 239 and 4096 leave boundaries few or far apart.
        for (uint32_t read_size : {239u, 100u, 64u, 29u, 9u, 5u, 3u, 251u, 4096u}) {
            SCOPED_TRACE(read_size);
            // The read size is passed on as the block size, which makes decode() check the
            // boundary rule for this very client.
            const Decoded d = decode(download("@PARAM/param.pck", read_size), read_size);
            ASSERT_EQ(d.error, "");
            EXPECT_EQ(d.magic, 0x671B);
            EXPECT_EQ(d.total, NV_Param::count_parameters());
            ASSERT_EQ(d.entries.size(), expected.size());
            for (size_t i = 0; i < expected.size(); i++) {
                EXPECT_EQ(d.entries[i].name, expected[i].name);
                EXPECT_EQ(d.entries[i].type, expected[i].type) << expected[i].name;
                EXPECT_EQ(d.entries[i].value, expected[i].value) << expected[i].name;
                EXPECT_FALSE(d.has_default[i]);
            }
        }
        // Defaults: only where the value differs, cut to the type.
        const Decoded d = decode(download("@PARAM/param.pck?withdefaults=1", 100), 100);
        ASSERT_EQ(d.error, "");
        // A download with defaults has a magic of its own, one higher than the plain 0x671B.
        EXPECT_EQ(d.magic, 0x671C);
        std::map<std::string, float> defaults;
        for (size_t i = 0; i < d.entries.size(); i++) {
            if (d.has_default[i]) {
                defaults[d.entries[i].name] = d.entries[i].default_value;
            }
        }
        // The maps must match exactly, so a default sent for a parameter still at its default
        // fails the test as well. The three listed are those changed at the top, such as
        // SCALAR_I8, now -7 with a default of 5.
        EXPECT_EQ(defaults, (std::map<std::string, float>{{"SCALAR_I8", 5}, {"OUT_GAIN", 2.5f}, {"BIGKEY", 12}}));
    });
}

TEST(ParamFile, PrefixSharingAndPadding)
{
    on_board([] {
        const std::string file = download("@PARAM/param.pck", 239);
        // "TOP_VEC_Y" follows "TOP_VEC_X": 8 shared characters and the suffix "Y".
        const size_t y = file.find("\x04\x08Y");
        // In the searched bytes 0x04 is the float type without a default flag, and 0x08 stands for
        // 8 shared characters and a single new one.
        EXPECT_NE(y, std::string::npos);
        // The same list read in 5-byte pieces needs padding before multi-byte values.
        const std::string padded = download("@PARAM/param.pck", 5);
        // Both files hold the same entries, so the extra length can only come from padding.
        EXPECT_GT(padded.size(), file.size());
        EXPECT_EQ(decode(padded, 5).error, "");
    });
}

TEST(ParamFile, QueriesAndReadRules)
{
    on_board([] {
        const std::vector<Param> all = listed();
        Decoded d = decode(download("@PARAM/param.pck?start=3&count=4", 50), 50);
        ASSERT_EQ(d.error, "");
        EXPECT_EQ(d.count, 4);
        ASSERT_EQ(d.entries.size(), 4u);
        EXPECT_EQ(d.entries[0].name, all[3].name);
        EXPECT_EQ(d.entries[3].name, all[6].name);
        d = decode(download("@PARAM/param.pck?junk&start=20&x=1", 50), 50);  // other text is skipped
        // The header's count is the number of entries sent, so starting at 20 lowers it by 20.
        EXPECT_EQ(d.count, all.size() - 20);

        // These are refused by open() itself, before a slot can be read from.
        for (const char *bad : {"@PARAM/param.pck?start=65535", "@PARAM/param.pck?count=abc",
                                "@PARAM/param.pck?withdefaults=2", "@PARAM/param.pck?start=", "@PARAM/param.pckx",
                                "@PARAM/other.pck", "@PARAM/../param.pck"}) {
            errno = 0;
            EXPECT_EQ(NV::FS().open(bad, NV_O_RDONLY), -1) << bad;
        }
        char buf[300];
        // A well-formed start past the end of the list opens normally, and the error comes with
        // the first read.
        int fd = NV::FS().open("@PARAM/param.pck?start=2000", NV_O_RDONLY);
        EXPECT_EQ(NV::FS().read(fd, buf, 239), -1);
        EXPECT_EQ(errno, NV_EINVAL);
        NV::FS().close(fd);

        fd = NV::FS().open("@PARAM/param.pck", NV_O_RDONLY);
        ASSERT_EQ(NV::FS().read(fd, buf, 40), 40);
        EXPECT_EQ(NV::FS().read(fd, buf, 100), -1);  // the first read fixed the size
        EXPECT_EQ(errno, NV_EINVAL);
        std::string first;
        first.append(buf, 40);
        // The refused 100-byte read must not have moved the position: this block is compared
        // further down with what a seek to 40 returns.
        ASSERT_EQ(NV::FS().read(fd, buf, 40), 40);
        const std::string second(buf, 40);
        // Reads on to the end of the file, so that the seeks below go back from there.
        while (NV::FS().read(fd, buf, 40) > 0) {
        }
        // Earlier blocks read again after the end give the same bytes.
        EXPECT_EQ(NV::FS().lseek(fd, 40, NV_SEEK_SET), 40);
        ASSERT_EQ(NV::FS().read(fd, buf, 40), 40);
        EXPECT_EQ(std::string(buf, 40), second);
        EXPECT_EQ(NV::FS().lseek(fd, 0, NV_SEEK_SET), 0);
        ASSERT_EQ(NV::FS().read(fd, buf, 40), 40);
        EXPECT_EQ(std::string(buf, 40), first);
        EXPECT_EQ(NV::FS().lseek(fd, 0, NV_SEEK_END), -1);
        EXPECT_EQ(NV::FS().write(fd, buf, 1), -1);
        EXPECT_EQ(errno, NV_EBADF);
        NV::FS().close(fd);

        NV_Stat st;
        EXPECT_EQ(NV::FS().stat("@PARAM/param.pck", &st), 0);
        // An estimate of 12 bytes for each parameter, not the length a download will have.
        EXPECT_EQ(st.size, 12u * all.size());
        int fds[4];
        // Four downloads fit at once and the fifth gets ENFILE. This relies on the descriptors
        // opened earlier in the test having been closed.
        for (int &f : fds) {
            f = NV::FS().open("@PARAM/param.pck", NV_O_RDONLY);
        }
        EXPECT_EQ(NV::FS().open("@PARAM/param.pck", NV_O_RDONLY), -1);
        EXPECT_EQ(errno, NV_ENFILE);
        for (int f : fds) {
            NV::FS().close(f);
        }
    });
}

TEST(ParamFile, UploadSetsAndSaves)
{
    on_board([] {
        // Mixes types on purpose: an entry's type need not be that of the parameter, and an
        // unknown name in the middle must not stop the entries after it.
        const std::string file = upload_file({
            {1, "SCALAR_I8", raw<int8_t>(-9)},
            {4, "SCALAR_F", raw<float>(6.5f)},
            {3, "OUT_COUNT", raw<int32_t>(16777217)},  // kept exactly, beyond float precision
            {4, "OUT_I16", raw<float>(41.995f)},       // converted to the parameter's type
            {2, "NO_SUCH_PARAM", raw<int16_t>(5)},     // skipped
            {4, "OUT_OFS_Y", raw<float>(-2.0f)},
            {1, "DIS_ENABLE", raw<int8_t>(1)},
            {4, "DIS_B", raw<float>(8.0f)},
        });
        EXPECT_EQ(upload(file), 0);
        EXPECT_EQ(fixture::scalar_i8.get(), -9);
        EXPECT_EQ(fixture::scalar_f.get(), 6.5f);
        // Compared as an integer, because a path through float would give 16777216.
        EXPECT_EQ(fixture::outer.count.get(), 16777217);
        // 41.995 has to be rounded to the nearest integer; cutting off the fraction would give 41.
        EXPECT_EQ(fixture::outer.i16.get(), 42);
        EXPECT_EQ(fixture::outer.ofs.get().y, -2.0f);
        EXPECT_EQ(fixture::switched.enable.get(), 1);
        EXPECT_EQ(fixture::switched.b.get(), 8.0f);
        // Saved: a fresh load from storage brings them back.
        fixture::reset_values();
        // The variables were reset just before, so the uploaded values can only come back from
        // storage.
        NV_Param::load_all();
        EXPECT_EQ(fixture::scalar_i8.get(), -9);
        EXPECT_EQ(fixture::outer.count.get(), 16777217);
    });
}

TEST(ParamFile, MalformedUploadsChangeNothing)
{
    on_board([] {
        // The edits below count on this layout: the 6-byte header, type at 6, lengths at 7, the
        // name at 8 to 16 and its value at 17, then a second entry of 7 bytes, 25 in all.
        const std::string good = upload_file({{1, "SCALAR_I8", raw<int8_t>(3)}, {4, "SCALAR_F", raw<float>(9.0f)}});
        // Corrects the length field at offset 4 after an edit, so that the file gets past the
        // length check and fails for the reason its case names.
        const auto set_length = [](std::string s) {
            const uint16_t n = uint16_t(s.size());
            memcpy(&s[4], &n, 2);
            return s;
        };
        std::string flags = good;
        flags[6] = char(0x11);  // a default flag: uploads carry none
        std::string long_name = good;
        // The high half F means 16 new characters and the low half 5 shared ones, 21 in total.
        long_name[7] = char(0xF5);  // 5 shared + 16 characters
        std::string beyond_previous = good;
        beyond_previous[7] = char(0x04);  // the first entry shares with nothing
        std::string nul_in_name = good;
        nul_in_name[9] = '\0';
        // Several cases keep a valid first entry and break something after it, as in "value cut".
        // SCALAR_I8 would then go from 5 to 3 if entries were applied before the whole file had
        // been checked.
        const struct {
            const char *name;
            std::string bytes;
        } cases[] = {
            {"length field differs", good + "x"},
            {"length field says more", set_length(good + "xyz").substr(0, good.size() + 1)},
            {"bad magic", "\x1C\x67" + good.substr(2)},
            {"five bytes", good.substr(0, 5)},
            {"flags", flags},
            {"name longer than 16", long_name},
            {"prefix beyond the previous name", beyond_previous},
            {"NUL inside a name", nul_in_name},
            {"value cut", set_length(good.substr(0, good.size() - 2))},
            {"trailing bytes", set_length(good + "zz")},
            {"more entries announced", [&] {
                 std::string s = good;
                 s[2] = 3;
                 return s;
             }()},
        };
        const std::vector<float> before = values();
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            errno = 0;
            // A refusal may come from a write (-2) or from close (-1), and both are accepted here.
            EXPECT_NE(upload(c.bytes), 0);
            EXPECT_EQ(values(), before);
        }
        // Noise behind a valid header, and noise alone.
        std::mt19937 rng(17);
        for (int i = 0; i < 300; i++) {
            std::string noise(size_t(rng() % 300), '\0');
            for (char &ch : noise) {
                ch = char(rng());
            }
            // Every other round gets the right magic and length and a count of 0 to 39, so the
            // noise is parsed as entries instead of being turned away at the header. Strings under
            // 6 bytes have no room for one.
            if (i % 2 == 0 && noise.size() >= 6) {
                const uint16_t head[3] = {0x671B, uint16_t(rng() % 40), uint16_t(noise.size())};
                memcpy(&noise[0], head, 6);
            }
            // Pieces of 1 to 64 bytes also vary where the writes split the file. The result is not
            // checked; what counts is that the values stay the same.
            upload(noise, 1 + rng() % 64);
            EXPECT_EQ(values(), before) << i;
        }
        // The unedited file is accepted after all the refusals, which shows that the cases failed
        // because of their edits and that the file can still be opened for upload.
        EXPECT_EQ(upload(good), 0);
        EXPECT_EQ(fixture::scalar_i8.get(), 3);
    });
}

}  // namespace
