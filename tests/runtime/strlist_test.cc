// The strList family and string blocks.
#include "quillexcore/string_list.h"

#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using rt_test::read_file;
using rt_test::run;
using rt_test::temp_dir;
using rt_test::write_file;

// Copies a null-terminated string_list into a vector so whole lists compare with EXPECT_EQ; a null
// list gives an empty vector.
std::vector<std::string> items(const string_list list) {
    std::vector<std::string> v;
    for (size_t i = 0; list && list[i]; ++i)
        v.emplace_back(list[i]);
    return v;
}

// Builds a list from literal entries.
struct owned_list {
    string_list list = nullptr;
    // Starts from strListInit's empty list and appends each literal at the end. The destructor
    // frees everything through strListFree, so each test's lists are released on every exit path.
    owned_list(std::initializer_list<const char *> init) {
        list = strListInit();
        for (const char *s : init)
            strListAppend(&list, s, STR_LIST_LAST_INDEX);
    }
    ~owned_list() { strListFree(&list); }
};

using V = std::vector<std::string>;

TEST(StrList, AppendAtMinusOneAndAtCount) {
    string_list list = strListInit();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(strListCount(list), 0u);
    EXPECT_TRUE(strListIsEmpty(list));
    char *a = strListAppend(&list, "one", STR_LIST_LAST_INDEX);
    ASSERT_NE(a, nullptr);
    // After one append the array still ends in a null entry, which is how items and strListCount
    // find the end.
    EXPECT_EQ(list[1], nullptr);
    // An index equal to the current count also appends.
    EXPECT_STREQ(strListAppend(&list, "two", 1), "two");
    EXPECT_EQ(items(list), (V{"one", "two"}));
    EXPECT_EQ(list[2], nullptr);
    // An index that is neither -1 nor the count still appends, never leaving holes.
    EXPECT_STREQ(strListAppend(&list, "three", 7), "three");
    EXPECT_EQ(items(list), (V{"one", "two", "three"}));
    // Appending a null string returns nullptr and adds nothing.
    EXPECT_EQ(strListAppend(&list, nullptr, STR_LIST_LAST_INDEX), nullptr);
    EXPECT_EQ(strListCount(list), 3u);
    strListFree(&list);
    // strListFree takes the list's address and sets it to nullptr, which is what makes the second
    // call harmless.
    EXPECT_EQ(list, nullptr);
    strListFree(&list); // a second free through the same address does nothing
    strListFree(nullptr);
}

TEST(StrList, NullListReadsAsEmpty) {
    // A null list reads as empty and searches in it return -1, so callers need not create a list
    // before querying.
    EXPECT_EQ(strListCount(nullptr), 0u);
    EXPECT_TRUE(strListIsEmpty(nullptr));
    EXPECT_EQ(strListFind(nullptr, "x", true), -1);
    EXPECT_EQ(strListIndexOf(nullptr, "x"), -1);
}

TEST(StrList, ReplaceRemoveDelete) {
    owned_list empty{};
    // In an empty list there is no last entry to replace, so nullptr is returned and nothing is
    // added.
    EXPECT_EQ(strListReplace(empty.list, STR_LIST_LAST_INDEX, "x"), nullptr);
    EXPECT_EQ(strListCount(empty.list), 0u);

    owned_list l{"a", "b", "c"};
    // A replacement may be longer than the text it replaces.
    EXPECT_STREQ(strListReplace(l.list, STR_LIST_LAST_INDEX, "a much longer text"),
                 "a much longer text");
    EXPECT_STREQ(strListReplace(l.list, 0, "A"), "A");
    // Unlike append, replace refuses an index equal to the count.
    EXPECT_EQ(strListReplace(l.list, 3, "past"), nullptr);
    EXPECT_EQ(items(l.list), (V{"A", "b", "a much longer text"}));

    // strListRemove hands the string to the caller, who must free it. strListDelete frees it and
    // reports only success.
    char *last = strListRemove(&l.list, STR_LIST_LAST_INDEX);
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last, "a much longer text");
    free(last);
    EXPECT_EQ(items(l.list), (V{"A", "b"}));
    EXPECT_EQ(strListRemove(&l.list, 2), nullptr); // index equal to the count
    EXPECT_TRUE(strListDelete(&l.list, 0));
    EXPECT_EQ(items(l.list), (V{"b"}));
    EXPECT_FALSE(strListDelete(&l.list, 5));
}

TEST(StrList, FindWithAndWithoutCase) {
    owned_list l{"alpha", "KEY", "key"};
    // The third argument set to true makes the search case-sensitive. Without case the first match
    // is "KEY" at 1; with case it is "key" at 2.
    EXPECT_EQ(strListFind(l.list, "key", false), 1);
    EXPECT_EQ(strListFind(l.list, "key", true), 2);
    owned_list upper{"KEY"};
    EXPECT_EQ(strListFind(upper.list, "key", true), -1);
    EXPECT_EQ(strListIndexOf(l.list, l.list[2]), 2);
}

TEST(StrList, InsertCreatesAndRefusesPastCount) {
    string_list list = nullptr;
    // Inserting into a null list creates it. The index may equal the count, which appends, but not
    // exceed it: 9 is refused while the list holds four entries.
    EXPECT_STREQ(strListInsert(&list, "b", 0), "b");
    EXPECT_STREQ(strListInsert(&list, "a", 0), "a");
    EXPECT_STREQ(strListInsert(&list, "d", 2), "d");
    EXPECT_STREQ(strListInsert(&list, "c", 2), "c");
    EXPECT_EQ(strListInsert(&list, "z", 9), nullptr);
    EXPECT_EQ(items(list), (V{"a", "b", "c", "d"}));
    // The format version builds the text printf-style before inserting it at index 1.
    EXPECT_STREQ(strListInsertFormat(&list, 1, "%d-%s", 7, "x"), "7-x");
    EXPECT_EQ(items(list), (V{"a", "7-x", "b", "c", "d"}));
    owned_list more{"m1", "m2"};
    // Every entry of the other list goes in at the index, in order, and the number inserted is
    // returned.
    EXPECT_EQ(strListInsertList(&list, more.list, 1), 2u);
    EXPECT_EQ(items(list), (V{"a", "m1", "m2", "7-x", "b", "c", "d"}));
    strListFree(&list);
}

TEST(StrList, SplitAndDivide) {
    char text1[] = ",a,,b,";
    // Split treats a run of delimiters as one and skips empty pieces. Divide keeps empty fields
    // except the one after the final comma. Both cut the caller's buffer, so each gets its own
    // array.
    string_list s = strListSplit(nullptr, text1, ",");
    EXPECT_EQ(items(s), (V{"a", "b"}));
    strListFree(&s);

    char text2[] = ",a,,b,";
    string_list d = strListDivide(nullptr, text2, ",");
    EXPECT_EQ(items(d), (V{"", "a", "", "b"}));
    strListFree(&d);

    string_list c = nullptr;
    const char src[] = " x  y\tz ";
    // SplitCopy fills the list through its address and also returns it.
    EXPECT_EQ(strListSplitCopy(&c, src, " \t"), c);
    EXPECT_EQ(items(c), (V{"x", "y", "z"}));
    EXPECT_STREQ(src, " x  y\tz "); // the copy is split, not the text
    char text3[] = "p;q";
    // SplitNew on a list already holding x, y and z leaves only the new pieces.
    strListSplitNew(&c, text3, ";");
    EXPECT_EQ(items(c), (V{"p", "q"}));
    strListFree(&c);
}

TEST(StrList, JoinStopsBeforeAStringThatDoesNotFit) {
    owned_list l{"first", "second"};
    char buf[12];
    // A null separator means ", ". A string goes in only if it fits whole, separator included,
    // with room for the NUL: "first, second" needs 14 bytes, so 13 or 12 keep just "first".
    EXPECT_STREQ(strListJoin(l.list, buf, sizeof buf, nullptr), "first");
    char exact[14]; // "first, second" and its NUL
    EXPECT_STREQ(strListJoin(l.list, exact, sizeof exact, nullptr), "first, second");
    char one_short[13];
    EXPECT_STREQ(strListJoin(l.list, one_short, sizeof one_short, nullptr), "first");
    EXPECT_STREQ(strListJoin(l.list, exact, sizeof exact, "+"), "first+second");
    EXPECT_EQ(strListJoin(l.list, nullptr, 10, nullptr), nullptr);
    EXPECT_EQ(strListJoin(l.list, buf, 0, nullptr), nullptr);
}

TEST(StrList, CombineCutsAtTheBufferSize) {
    owned_list l{"ab", "cd", "ef"};
    char buf[8];
    memset(buf, 'Z', sizeof buf);
    // Combine instead fills up to the last byte: eight bytes give seven characters, cutting the
    // second separator, then the NUL.
    EXPECT_STREQ(strListCombine(l.list, buf, sizeof buf, "--"), "ab--cd-");
    // With a null buffer, Combine returns heap memory of the given size, which the caller frees
    // and whose last byte is NUL.
    char *heap = strListCombine(l.list, nullptr, 32, ",");
    EXPECT_STREQ(heap, "ab,cd,ef");
    EXPECT_EQ(heap[31], '\0');
    free(heap);
    EXPECT_EQ(strListCombine(l.list, buf, 0, ","), nullptr);
}

TEST(StrList, Blocks) {
    EXPECT_EQ(strListBlockLength(nullptr), 0u);
    // A block is strings laid end to end, each with its NUL, closed by one more NUL; the length
    // counts all of these bytes. An empty block is therefore 2 bytes and "ab" alone is 4.
    EXPECT_EQ(strListBlockLength("\0"), 2u);
    EXPECT_EQ(strListBlockLength("ab\0"), 4u);
    owned_list l{"ab", "", "cde"};
    char *block = strListCreateBlock(l.list);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(strListBlockLength(block), 8u);
    // The empty entry is left out, since its lone NUL would end the block early; "ab" and "cde"
    // give 3 + 4 + 1 = 8 bytes.
    EXPECT_EQ(memcmp(block, "ab\0cde\0\0", 8), 0);
    owned_list more{"f"};
    // Appending can move the block, so the returned pointer replaces the old one.
    block = strListAppendBlock(block, more.list);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(memcmp(block, "ab\0cde\0f\0\0", 10), 0);
    char *copy = strListCopyBlock(block);
    EXPECT_EQ(memcmp(copy, block, 10), 0);
    strListFreeBlock(copy);
    strListFreeBlock(block);
    owned_list none{};
    char *empty = strListCreateBlock(none.list);
    EXPECT_EQ(strListBlockLength(empty), 2u);
    EXPECT_EQ(memcmp(empty, "\0\0", 2), 0);
    strListFreeBlock(empty);
}

TEST(StrList, SwapAnnexMergeFastOps) {
    owned_list l{"a", "b", "c", "d"};
    // STR_LIST_LAST_INDEX names the last entry, so the first and last swap. The same index twice,
    // or an index past the end, returns false.
    EXPECT_TRUE(strListSwap(l.list, 0, STR_LIST_LAST_INDEX));
    EXPECT_FALSE(strListSwap(l.list, 1, 1));
    EXPECT_FALSE(strListSwap(l.list, 1, 4));
    EXPECT_EQ(items(l.list), (V{"d", "b", "c", "a"}));

    char *mine = strdup("annexed");
    // Annex stores the caller's string itself, which the list then frees along with the others.
    EXPECT_EQ(strListAnnex(&l.list, mine, STR_LIST_LAST_INDEX), mine);
    EXPECT_EQ(l.list[4], mine); // the pointer itself is stored

    auto **second = static_cast<char **>(malloc(3 * sizeof(char *)));
    second[0] = strdup("m1");
    second[1] = strdup("m2");
    second[2] = nullptr;
    char *m1 = second[0];
    // Merge moves the other array's strings onto the end and returns how many it took.
    EXPECT_EQ(strListMerge(&l.list, second), 2u);
    EXPECT_EQ(l.list[5], m1);
    free(second); // the array stays the caller's, the strings are the list's now

    EXPECT_FALSE(strListFastDelete(l.list, 6, 2)); // one past the end: nothing freed
    EXPECT_EQ(strListCount(l.list), 7u);
    // FastDelete frees count entries from index on and closes the gap: b and c go, leaving five
    // entries.
    EXPECT_TRUE(strListFastDelete(l.list, 1, 2));
    EXPECT_EQ(items(l.list), (V{"d", "a", "annexed", "m1", "m2"}));
    char *keep = l.list[0];
    // FastRemove drops the entry without freeing it, so the test keeps the pointer and frees it.
    EXPECT_TRUE(strListFastRemove(l.list, 0, 1));
    free(keep);
    EXPECT_EQ(items(l.list), (V{"a", "annexed", "m1", "m2"}));
    // All entries are freed but the array remains, and owned_list's destructor releases it later.
    strListFastDeleteAll(l.list);
    EXPECT_EQ(strListCount(l.list), 0u);
}

TEST(StrList, ModifyEachReplacesByCopy) {
    owned_list l{"a", "bb", "ccc"};
    // The callback is a captureless lambda so it converts to a function pointer, hence the static
    // buffer instead of a capture.
    static char replacement[] = "X";
    auto fn = [](size_t i, char *s, void *) -> char * { return i == 1 ? replacement : s; };
    // The callback receives the index, the string and the user pointer. The return of 3 with one
    // change shows every entry visited is counted.
    EXPECT_EQ(strListModifyEach(l.list, fn, nullptr), 3u);
    EXPECT_EQ(items(l.list), (V{"a", "X", "ccc"}));
    EXPECT_NE(l.list[1], replacement);
}

TEST(StrList, SortsAgainstCoreutilsSortAndPython) {
    if (!rt_test::have_program("sort") || !rt_test::have_program("python3"))
        GTEST_SKIP() << "sort or python3 missing";
    const V words = {"beta", "Alpha", "_under", "alpha", "Zulu", "zeta", "a_b",
                     "aB",   "ab",    "10",     "9",     "~x",   "Beta"};
    temp_dir dir;
    std::string lines;
    for (const auto &w : words)
        lines += w + "\n";
    write_file(dir / "words", lines);

    owned_list l{};
    for (const auto &w : words)
        strListAppend(&l.list, w.c_str(), STR_LIST_LAST_INDEX);
    // AlphaCase is plain byte order, as LC_ALL=C sort uses, and the Reverse variant matches sort
    // -r.
    strListSortAlphaCase(l.list);
    // The temporary path is single-quoted for the shell that run starts.
    std::string want = run("LC_ALL=C sort '" + (dir / "words") + "'");
    std::string got;
    for (const auto &s : items(l.list))
        got += s + "\n";
    EXPECT_EQ(got, want);

    strListSortAlphaCaseReverse(l.list);
    want = run("LC_ALL=C sort -r '" + (dir / "words") + "'");
    got.clear();
    for (const auto &s : items(l.list))
        got += s + "\n";
    EXPECT_EQ(got, want);

    // Case-insensitive order as strcasecmp sees it: lower-cased bytes. Ties between
    // case variants are not ordered by qsort, so compare lower-cased texts.
    strListSortAlpha(l.list);
    want = run("python3 -c 'import sys; ws=sys.stdin.buffer.read().split(); "
               "[print(w.lower().decode()) for w in sorted(ws, key=bytes.lower)]' < '" +
               (dir / "words") + "'");
    got.clear();
    for (auto s : items(l.list)) {
        for (auto &c : s)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        got += s + "\n";
    }
    EXPECT_EQ(got, want);
}

TEST(StrList, DedupeAgainstAwk) {
    if (!rt_test::have_program("awk"))
        GTEST_SKIP() << "awk missing";
    const V lines = {"x", "y", "x", "Y", "z", "y", "", "", "x"};
    temp_dir dir;
    std::string text;
    for (const auto &w : lines)
        text += w + "\n";
    write_file(dir / "lines", text);
    owned_list l{};
    for (const auto &w : lines)
        strListAppend(&l.list, w.c_str(), STR_LIST_LAST_INDEX);
    // awk '!seen[$0]++' keeps each line's first occurrence. Case-sensitively, "Y" stays apart from
    // "y" and the two empty strings become one, so 9 entries leave 5.
    EXPECT_EQ(strListDedupe(&l.list, true), 5u);
    std::string got;
    for (const auto &s : items(l.list))
        got += s + "\n";
    EXPECT_EQ(got, run("awk '!seen[$0]++' '" + (dir / "lines") + "'"));

    owned_list ci{"a", "A", "b", "a"};
    // With false, case is folded, so "A" counts as a repeat of "a".
    EXPECT_EQ(strListDedupe(&ci.list, false), 2u);
    EXPECT_EQ(items(ci.list), (V{"a", "b"}));
}

TEST(StrList, BlanksTruncateStrip) {
    owned_list l{"a  \t\r\n", "", "b\r\n", "", "c;d"};
    // The return is the count left: five entries minus two empty ones is 3. The truncations below
    // return the list's count even when some strings are unchanged.
    EXPECT_EQ(strListDeleteBlanks(&l.list), 3u);
    EXPECT_EQ(strListTruncateTrailingLineEndings(l.list), 3u);
    EXPECT_EQ(items(l.list), (V{"a  \t", "b", "c;d"}));
    EXPECT_EQ(strListTruncateTrailingWhitespaces(l.list), 3u);
    // Each string is cut at its first character from the set, so "c;d" becomes "c".
    EXPECT_EQ(strListTruncateStrings(l.list, ";"), 3u);
    EXPECT_EQ(items(l.list), (V{"a", "b", "c"}));
    owned_list s{"a-b-c", "--"};
    // Stripping removes every character from the set wherever it occurs, leaving "--" empty.
    EXPECT_EQ(strListStripStrings(s.list, "-"), 2u);
    EXPECT_EQ(items(s.list), (V{"abc", ""}));
    EXPECT_EQ(strListFastDeleteBlanks(s.list), 1u);
    EXPECT_EQ(items(s.list), (V{"abc"}));
}

TEST(StrList, DupAndCmp) {
    owned_list a{"b", "a", "c"};
    owned_list b{"c", "b", "a"};
    owned_list c{"a", "b"};
    owned_list d{"a", "b", "d"};
    string_list dup = strListDup(a.list);
    EXPECT_EQ(items(dup), (V{"b", "a", "c"}));
    strListFree(&dup);
    EXPECT_EQ(strListDup(nullptr), nullptr);
    // Lists holding the same entries in another order compare equal. With one list a prefix, the
    // longer compares as 1 and the shorter as -1.
    EXPECT_EQ(strListCmp(a.list, b.list), 0);
    EXPECT_EQ(strListCmp(a.list, c.list), 1);
    EXPECT_EQ(strListCmp(c.list, a.list), -1);
    EXPECT_LT(strListCmp(a.list, d.list), 0); // "c" against "d"
    EXPECT_EQ(strListCmp(nullptr, nullptr), 0);
    // The other list's entries are added at the end, and the new count, 2 + 3 = 5, is returned.
    EXPECT_EQ(strListAppendList(&c.list, d.list), 5u);
    EXPECT_STREQ(strListAppendFormat(&c.list, "%s=%d", "k", 3), "k=3");
    EXPECT_EQ(items(c.list), (V{"a", "b", "a", "b", "d", "k=3"}));
}

// Joins entries with nothing between, rebuilding a file's text from strListReadFile's pieces,
// which keep their line endings.
std::string concat(const string_list list) {
    std::string s;
    for (size_t i = 0; list && list[i]; ++i)
        s += list[i];
    return s;
}

TEST(StrList, ReadFileReproducesRealFiles) {
    temp_dir dir;
    std::string long_line(5000, 'q');
    // Every 97th character varies, so a piece placed in the wrong order would change the joined
    // text. The file also ends without a newline.
    for (size_t i = 0; i < long_line.size(); i += 97)
        long_line[i] = static_cast<char>('a' + i % 26);
    write_file(dir / "long", "short\n" + long_line + "\nlast line without newline");
    const std::string files[] = {"/usr/share/common-licenses/GPL-3", dir / "long"};
    for (const auto &path : files) {
        std::string want = read_file(path);
        ASSERT_FALSE(want.empty()) << path;
        FILE *f = fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr) << path;
        string_list list = strListReadFile(f, nullptr, 0);
        fclose(f);
        ASSERT_NE(list, nullptr) << path;
        EXPECT_EQ(concat(list), want) << path;
        for (size_t i = 0; list[i]; ++i)
            EXPECT_LE(strlen(list[i]), 2048u);
        strListFree(&list);
    }
    // A short maximum splits lines into pieces of that length; the caller's list grows.
    FILE *f = fopen((dir / "long").c_str(), "r");
    string_list mine = nullptr;
    strListAppend(&mine, "pre", STR_LIST_LAST_INDEX);
    // Given an existing list, ReadFile appends to it and returns it. A maximum of 4 cuts "short\n"
    // into "shor" and "t\n".
    ASSERT_EQ(strListReadFile(f, &mine, 4), mine);
    fclose(f);
    EXPECT_STREQ(mine[1], "shor");
    EXPECT_STREQ(mine[2], "t\n");
    EXPECT_EQ(concat(mine), "pre" + read_file(dir / "long"));
    strListFree(&mine);
}

TEST(StrList, WriteFileAndInsertFile) {
    temp_dir dir;
    owned_list l{"a", "b", "c"};
    FILE *f = fopen((dir / "out").c_str(), "w+");
    ASSERT_NE(f, nullptr);
    // Each of the three strings is followed by the separator, the last one included, and the count
    // written is returned.
    EXPECT_EQ(strListWriteFile(f, l.list, "\n"), 3u);
    rewind(f);
    owned_list target{"x", "y"};
    // Rewinding lets InsertFile read the same stream back. Its lines, newlines kept, go in at
    // index 1 and shift "y" to the end.
    EXPECT_EQ(strListInsertFile(f, &target.list, 1, 0), 3u);
    fclose(f);
    EXPECT_EQ(read_file(dir / "out"), "a\nb\nc\n");
    EXPECT_EQ(items(target.list), (V{"x", "a\n", "b\n", "c\n", "y"}));
}

} // namespace
