/*
 * Builds small AVI files as byte strings, from chunks up to the RIFF header, and checks what
 * aviIndexEntries says about each. The bytes go into a temporary file, which is opened again with
 * the flags under test. A finished file must give its number of frames, an unfinished or foreign
 * one -1, and one that cannot be judged CANNOT_TELL_INDEX.
 */
#include "avi_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Least significant byte first, as RIFF stores its sizes: 260 becomes 04 01 00 00.
std::string le32(std::uint32_t value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>(value >> (8 * i) & 0xFF);
    return bytes;
}

// The size field leaves out the padding byte that keeps the next chunk on an even offset: a body
// of "abc" has size 3 but takes 4 + 4 + 3 + 1 = 12 bytes.
std::string chunk(const std::string& id, const std::string& body)
{
    return id + le32(static_cast<std::uint32_t>(body.size())) + body +
           (body.size() & 1 ? std::string(1, '\0') : "");
}

std::string list(const std::string& type, const std::string& body)
{
    return chunk("LIST", type + body);
}

// A negative sizeField means the true size, which counts the four bytes of form as well as the
// body. Passing 0 gives the header of a file whose size was never filled in.
std::string riff(const std::string& form, const std::string& body, long sizeField = -1)
{
    const std::uint32_t size = sizeField < 0 ? static_cast<std::uint32_t>(4 + body.size())
                                             : static_cast<std::uint32_t>(sizeField);
    return "RIFF" + le32(size) + form + body;
}

std::string frames(int count)
{
    std::string movi;
    for (int i = 0; i < count; ++i)
        movi += chunk("00dc", std::string(101 + i, 'j')); // odd sizes: padded chunks
    return list("movi", movi);
}

// An idx1 entry is 16 bytes, so index(3) has a body of 48. The entries' content is filler.
std::string index(int count) { return chunk("idx1", std::string(16 * count, 'x')); }

const std::string HEADERS = list("hdrl", chunk("avih", std::string(56, 'h')));

// The answer for a file holding bytes, opened with flags.
long entriesOf(const std::string& bytes, int flags = O_RDWR)
{
    char path[] = "/tmp/avi_index_test_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    // mkstemp opens for reading and writing, so the file is opened anew to get a descriptor with
    // the access the test asks for.
    fd = open(path, flags);
    const long entries = aviIndexEntries(fd);
    close(fd);
    unlink(path);
    return entries;
}

TEST(AviIndex, CountsTheFramesAFinishedFileListsAndKnowsAnUnfinishedOne)
{
    const std::string whole = riff("AVI ", HEADERS + frames(3) + index(3));
    struct Case {
        const char* name;
        std::string bytes;
        long expected;
    };
    // The whole file is 12 + 76 + 344 + 56 = 488 bytes. Taking 20 off leaves 28 of the index's 48
    // bytes; stopping at 200 ends inside the first frame, whose data starts at 108.
    const Case cases[] = {
        {"finished, 3 frames", whole, 3},
        {"finished, no frame", riff("AVI ", HEADERS + frames(0) + index(0)), 0},
        {"junk chunk before the index", riff("AVI ", HEADERS + chunk("JUNK", "abc") +
                                                         frames(2) + index(2)), 2},
        {"no index", riff("AVI ", HEADERS + frames(3)), -1},
        {"sizes never patched in", riff("AVI ", HEADERS + frames(3), 0), -1},
        {"cut short in the index", whole.substr(0, whole.size() - 20), -1},
        {"cut short in the frames", whole.substr(0, 200), -1},
        {"empty", "", -1},
        {"not an AVI", riff("WAVE", chunk("fmt ", std::string(16, 'f'))), -1},
        {"OpenDML, a second part", whole + riff("AVIX", frames(2)), CANNOT_TELL_INDEX},
    };
    for (const Case& c : cases)
        EXPECT_EQ(entriesOf(c.bytes), c.expected) << c.name;
}

// The same bytes give -1 in the "no index" case above. Through a write-only descriptor they cannot
// be read, so the answer must not be that the index is missing.
TEST(AviIndex, AFileItMayOnlyWriteIsNotCalledUnfinished)
{
    EXPECT_EQ(entriesOf(riff("AVI ", HEADERS + frames(3)), O_WRONLY), CANNOT_TELL_INDEX);
}

} // namespace
