// ini read, change and write back. The input holds an ini text and a list of changes: keys set
// with iniSetString in sections named by the fuzzer or taken from the text. Afterwards every key
// reads back as what was last set (before and after writing the text out and reading it in
// again), and every line that was not a line of a key being set is still there, in order.
#include "quillexcore/ini_files.h"
#include "quillexcore/ini_writer.h"
#include "runtime/ini_internal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

const char *const k_keys[] = {"k0", "k1", "k2", "key", "Name", "x_y"};
const char *const k_sections[] = {"s0", "S1", "net.a", "alt|s0"};

struct reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte() {
        if (!n)
            return 0;
        --n;
        return *p++;
    }
};

string_list read_text(const std::string &text) {
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (!f)
        return nullptr;
    string_list l = iniReadFile(f);
    fclose(f);
    return l;
}

std::vector<std::string> lines_of(const string_list l) {
    std::vector<std::string> out;
    for (size_t i = 0; l && l[i]; ++i)
        out.emplace_back(l[i]);
    return out;
}

bool is_set_key_line(const std::string &line) {
    qx_ini::key_line kl;
    if (!qx_ini::parse_key_line(qx_ini::examined(line.c_str()), &kl))
        return false;
    for (const char *k : k_keys)
        if (qx_ini::equal_nocase(kl.key, k))
            return true;
    return false;
}

// A section name with at least one usable alternative (a name without one is never found).
bool findable(const std::string &name) {
    for (char c : name)
        if (c != '|' && !qx_ini::is_space(c))
            return true;
    return false;
}

// What a set must read back: the key in the section of one header (by its position; npos for
// the lines before the first header).
struct expected {
    size_t header;
    std::string key;
    std::string value;
};

std::string literal_value(const string_list l, size_t header, const std::string &key) {
    size_t first = header == qx_ini::npos ? 0 : header + 1;
    qx_ini::key_line kl;
    if (qx_ini::find_key(l, first, key.c_str(), &kl) == qx_ini::npos)
        return "<missing>";
    char buf[INI_MAX_VALUE_LEN + 1];
    return qx_ini::copy_value(kl, true, buf);
}

void check_values(const string_list l, const std::vector<expected> &want) {
    for (const expected &e : want)
        if (literal_value(l, e.header, e.key) != e.value)
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    size_t text_len = (static_cast<size_t>(data[0]) << 8 | data[1]) % (size - 1);
    std::string text(reinterpret_cast<const char *>(data + 2), std::min(text_len, size - 2));
    reader ops{data + 2 + text.size(), size - 2 - text.size()};

    string_list list = read_text(text);
    if (!list)
        return 0;
    std::vector<std::string> before = lines_of(list);
    string_list names = iniGetSectionList(list, nullptr);
    // Each set is checked at once through the readers; the header it went to is kept by its
    // line (a setter never replaces a header line) for the checks on the final text.
    std::vector<std::pair<const char *, std::pair<std::string, std::string>>> done;

    for (int op = 0; op < 8 && ops.n > 0; ++op) {
        uint8_t sel = ops.byte();
        std::string section;
        bool root = false;
        size_t existing = strListCount(names);
        switch (sel & 3) {
        case 0: root = true; break;
        case 1: section = k_sections[(sel >> 2) % 4]; break;
        default:
            if (existing == 0)
                root = true;
            else
                section = names[(sel >> 2) % existing];
            break;
        }
        if (!root && !findable(section))
            continue;
        const char *key = k_keys[ops.byte() % 6];
        size_t len = ops.byte() % 200;
        std::string value;
        while (value.size() < len && ops.n > 0) {
            char c = static_cast<char>(ops.byte());
            value += c ? c : ' ';
        }
        const char *sec = root ? nullptr : section.c_str();
        if (!iniSetString(&list, sec, key, value.c_str(), nullptr))
            abort();
        char buf[INI_MAX_VALUE_LEN + 1];
        const char *got = iniGetString(list, sec, key, "", buf);
        if (!got || value != got)
            abort();
        size_t h = root ? qx_ini::npos : qx_ini::find_header(list, sec);
        if (!root && h == qx_ini::npos)
            abort();
        done.push_back({root ? nullptr : list[h], {key, value}});
    }
    // The last set of each key in each header's section is what the text holds at the end.
    std::vector<expected> want;
    for (size_t i = 0; i < done.size(); ++i) {
        bool overwritten = false;
        for (size_t j = i + 1; j < done.size(); ++j)
            overwritten |=
                done[j].first == done[i].first &&
                strcasecmp(done[j].second.first.c_str(), done[i].second.first.c_str()) == 0;
        if (overwritten)
            continue;
        size_t h = qx_ini::npos;
        for (size_t k = 0; done[i].first && list[k]; ++k)
            if (list[k] == done[i].first)
                h = k;
        want.push_back({h, done[i].second.first, done[i].second.second});
    }
    check_values(list, want);

    // Every line that is not a line of a key being set survives, in order.
    std::vector<std::string> after = lines_of(list);
    size_t j = 0;
    for (const std::string &line : before) {
        if (is_set_key_line(line))
            continue;
        while (j < after.size() && after[j] != line)
            ++j;
        if (j == after.size())
            abort();
        ++j;
    }

    // Written out and read in again, the text is the same list and the values are there.
    int fd = memfd_create("ini_fuzz", 0);
    if (fd >= 0) {
        FILE *f = fdopen(fd, "w+");
        if (!iniWriteFile(f, list))
            abort();
        string_list again = iniReadFile(f);
        fclose(f);
        if (lines_of(again) != after)
            abort();
        check_values(again, want);
        strListFree(&again);
    }
    strListFree(&names);
    strListFree(&list);
    return 0;
}
