// A file system that answers a read with fewer bytes than asked, and no fault (FUSE and
// network file systems may): the reader asks again for the rest, and the public calls give
// what they give from the same bytes in memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "failing_page_file_system.h"
#include "image_builder.h"
#include "image_imports.h"
#include "import_list.h"
#include "pe_builder.h"
#include "test_support.h"

// Records compared and shown field by field (found by argument lookup, so outside the
// anonymous namespace).
inline bool operator==(const ImportRecord& a, const ImportRecord& b)
{
    return a.module == b.module && a.name == b.name && a.ordinal == b.ordinal && a.hint == b.hint &&
           a.byOrdinal == b.byOrdinal && a.iatRva == b.iatRva && a.thunkRva == b.thunkRva &&
           a.moduleHandleRva == b.moduleHandleRva && a.rvaBased == b.rvaBased;
}

inline std::ostream& operator<<(std::ostream& out, const ImportRecord& r)
{
    return out << r.module << "!" << (r.byOrdinal ? "#" + std::to_string(r.ordinal) : r.name) << " hint " << r.hint
               << " iat " << r.iatRva << " thunk " << r.thunkRva << " handle " << r.moduleHandleRva
               << (r.rvaBased ? " rva" : " va");
}

namespace {

struct ShortReadImage {
    const char* description;
    std::vector<unsigned char> bytes;
};

// Images whose reads the file system cuts: headers in the first block and the imports 1 MiB
// further on, in two reads; and one of each layout with a delay-load directory beside the
// import directory, their names crossing no block.
std::vector<ShortReadImage> Images()
{
    PeOptions farOff;
    farOff.sectionFileOffset = 0x100000;
    ImagePlan both;
    both.imports = {{"KERNEL32.dll", {Named("ExitProcess", 3), Ordinal(7)}}, {"USER32.dll", {Named("MessageBoxA")}}};
    both.delayImports = {{"WINMM.dll", {Named("timeGetTime", 9), Ordinal(2)}}};
    ImagePlan both64 = both;
    both64.pe32Plus = true;
    return {
        {"imports 1 MiB past the headers",
         BuildPe32({{"KERNEL32.dll", {ByName("ExitProcess"), ByOrdinal(7)}}, {"USER32.dll", {ByName("MessageBoxA")}}},
                   farOff)
             .bytes},
        {"PE32 with delay-load imports", BuildImage(both).bytes},
        {"PE32+ with delay-load imports", BuildImage(both64).bytes},
    };
}

// Answers of one byte (every read of the reader comes back short, many times over), of a
// few, and of half of the smaller images (their one read comes back in two pieces and a rest).
constexpr std::uint32_t Pieces[] = {1, 7, 500};

// Each call of both public functions, on each image, with each size of the answers: the
// list and the records that the same bytes in memory give, and the same reason.
TEST(FaultShortReads, ReadsAnsweredInPiecesGiveWhatTheBytesGive)
{
    for (const ShortReadImage& image : Images()) {
        FailingPageFileSystem files(image.bytes, FailingPageFileSystem::NoFailingPage);
        if (!files.Mounted()) GTEST_SKIP() << "no FUSE file system can be mounted here: " << files.Error();
        const std::string path = files.FilePath();
        ImportList expectedList;
        ImportListFailure expectedListFailure = ImportListFailure(-1);
        GetImportListFromMemory(image.bytes.data(), image.bytes.size(), expectedList, 1, expectedListFailure);
        ImageImports expectedRecords;
        ImportListFailure failure = ImportListFailure(-1);
        ASSERT_TRUE(ReadImageImportsFromMemory(image.bytes.data(), image.bytes.size(), expectedRecords, failure))
            << image.description << ": " << DescribeImportListFailure(failure);
        ASSERT_FALSE(expectedRecords.imports.empty());

        for (std::uint32_t piece : Pieces) {
            SCOPED_TRACE(std::string(image.description) + ", reads answered " + std::to_string(piece) +
                         " bytes at a time");
            files.AnswerReadsInPieces(piece);

            std::uint64_t piecesBefore = files.PieceAnswers();
            ImportList list = {"stale"};
            failure = ImportListFailure(-1);
            GetImportList(path, list, 1, failure);
            EXPECT_EQ(failure, expectedListFailure) << "GetImportList: " << DescribeImportListFailure(failure);
            EXPECT_EQ(list, expectedList);
            EXPECT_GT(files.PieceAnswers(), piecesBefore) << "GetImportList: no read was answered short";

            piecesBefore = files.PieceAnswers();
            ImageImports records;
            records.imports.resize(1);  // stale
            failure = ImportListFailure(-1);
            EXPECT_TRUE(ReadImageImports(path, records, failure))
                << "ReadImageImports: " << DescribeImportListFailure(failure);
            EXPECT_EQ(records.layout, expectedRecords.layout);
            EXPECT_EQ(records.imports, expectedRecords.imports);
            EXPECT_EQ(records.delayImports, expectedRecords.delayImports);
            EXPECT_GT(files.PieceAnswers(), piecesBefore) << "ReadImageImports: no read was answered short";
        }
    }
}

}  // namespace
