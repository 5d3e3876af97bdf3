// The program's own code writes to the console only through the logger,
// where every line is held to its place's pace (LogSite.h): a printf, a
// perror or a stream of its own would repeat as fast as whatever makes it
// repeat. The box's sources (src/, platform/) are read as code, their
// comments and literals left out, and every form of writing to standard
// output or error is looked for. Tools and tests are free to print.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/source_dir.h"

namespace {

namespace fs = std::filesystem;

// Spaces over text[from, to), line breaks kept so that lines keep their
// numbers.
void blank(std::string& text, size_t from, size_t to)
{
    for (size_t i = from; i < to && i < text.size(); ++i)
        if (text[i] != '\n') text[i] = ' ';
}

// The text with its comments and its string and character literals
// blanked.
std::string code_only(const std::string& text)
{
    std::string out = text;
    // The name or number that ends just before i: a literal's encoding
    // prefix (u8R"(, L'x'), or the digits before a digit separator (1'000).
    auto token_before = [&](size_t i) {
        size_t from = i;
        while (from > 0 && (isalnum(static_cast<unsigned char>(text[from - 1])) || text[from - 1] == '_' ||
                            text[from - 1] == '\''))
            --from;
        return std::string_view(text).substr(from, i - from);
    };
    auto is_encoding_prefix = [](std::string_view token) {
        return token.empty() || token == "L" || token == "u" || token == "U" || token == "u8";
    };
    auto is_number = [](std::string_view token) {
        return !token.empty() && isdigit(static_cast<unsigned char>(token[0]));
    };
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "//") == 0) {
            size_t end = text.find('\n', i);
            end = end == std::string::npos ? text.size() : end;
            blank(out, i, end);
            i = end;
        } else if (text.compare(i, 2, "/*") == 0) {
            size_t end = text.find("*/", i + 2);
            end = end == std::string::npos ? text.size() : end + 2;
            blank(out, i, end);
            i = end;
        } else if (text.compare(i, 2, "R\"") == 0 && is_encoding_prefix(token_before(i))) {
            const size_t open = text.find('(', i + 2);
            if (open == std::string::npos) break;
            const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
            size_t end = text.find(close, open);
            end = end == std::string::npos ? text.size() : end + close.size();
            blank(out, i, end);
            i = end;
        } else if (text[i] == '"' ||
                   (text[i] == '\'' && !is_number(token_before(i)))) {
            const char quote = text[i];
            size_t end = i + 1;
            while (end < text.size() && text[end] != quote && text[end] != '\n') end += text[end] == '\\' ? 2 : 1;
            blank(out, i, end + 1);
            i = end + 1;
        } else {
            ++i;
        }
    }
    return out;
}

// Where each line of a text begins.
std::vector<size_t> line_starts(const std::string& text)
{
    std::vector<size_t> starts{0};
    for (size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1)) starts.push_back(i + 1);
    return starts;
}

std::string_view line_at(const std::string& text, const std::vector<size_t>& starts, size_t n)
{
    const size_t end = n + 1 < starts.size() ? starts[n + 1] - 1 : text.size();
    return std::string_view(text).substr(starts[n], end - starts[n]);
}

// A line of code and, while it leaves its statement open (a call split
// over lines: "::write(" then "STDERR_FILENO, ..."), the lines after it,
// at most four lines in all. A use found in it counts for the line only if
// it begins there.
std::string_view statement_at(const std::string& code, const std::vector<size_t>& starts, size_t n)
{
    constexpr size_t kMostLines = 4;
    size_t end = starts[n];
    for (size_t k = n; k < starts.size() && k < n + kMostLines; ++k) {
        const std::string_view line = line_at(code, starts, k);
        end = starts[k] + line.size();
        const size_t last = line.find_last_not_of(" \t\r");
        if (last != std::string_view::npos && (line[last] == ';' || line[last] == '{' || line[last] == '}')) break;
    }
    return std::string_view(code).substr(starts[n], end - starts[n]);
}

bool holds_any(std::string_view line, std::initializer_list<const char*> names)
{
    return std::any_of(names.begin(), names.end(),
                       [&](const char* name) { return line.find(name) != std::string_view::npos; });
}

// Each form of writing to the console, as a pattern over code.
const std::vector<std::pair<std::string, std::regex>>& console_forms()
{
    static const std::vector<std::pair<std::string, std::regex>> forms = {
        // Functions that write to standard output or error by themselves,
        // called or named (a pointer to one, a macro, an argument), but not
        // a member or another name holding the same word ("log.format",
        // "wpa_printf", "printf_count").
        {"stdio function", std::regex(R"((^|[^\w.>])(printf|vprintf|puts|perror|putchar|putchar_unlocked|)"
                                      R"(printf_unlocked|psignal|psiginfo)\b)")},
        // Any other use of the standard streams of stdio (fprintf(stderr,
        // fputs(.., stdout), fwrite, putc ...), but flushing or buffering
        // them.
        {"stdio stream", std::regex(R"((^|[^\w.>])(stdout|stderr)\b)")},
        // Writes to descriptors 1 and 2.
        {"descriptor 1 or 2", std::regex(R"((^|[^\w.>])(write|writev|dprintf|vdprintf|send|pwrite)\s*\(\s*)"
                                         R"((1|2|STDOUT_FILENO|STDERR_FILENO|fileno\s*\(\s*std(out|err)\s*\))\s*,)")},
        // The standard streams of iostream.
        {"iostream",
         std::regex(R"((^|[^\w.>])(std\s*::\s*)?(w?cout|w?cerr|wclog)\b|\bclog\s*<<|std\s*::\s*clog\b\s*[^\s(])")},
        // The error-reporting functions of <err.h> and <error.h>.
        {"err.h", std::regex(R"(#\s*include\s*<\s*(err|error)\.h\s*>)")},
    };
    return forms;
}

// Uses of those names that write nothing: flushing or buffering stdio's
// streams, and printf as the model of a format attribute.
const std::regex kHarmlessUses(R"((^|[^\w.>])(fflush|setvbuf|setbuf|setlinebuf)\s*\(\s*std(out|err)\s*[,)])"
                               R"(|(__attribute__\s*\(\s*\(|\[\[\s*gnu\s*::)\s*(format|__format__)\s*\(\s*printf\s*,)");

// Blanks the harmless uses in the code, a split one included.
void blank_harmless_uses(std::string& code, const std::vector<size_t>& starts)
{
    for (size_t n = 0; n < starts.size(); ++n) {
        if (!holds_any(line_at(code, starts, n), {"fflush", "setvbuf", "setbuf", "setlinebuf", "attribute", "gnu"}))
            continue;
        const std::string_view statement = statement_at(code, starts, n);
        std::vector<std::pair<size_t, size_t>> spans;
        for (std::cregex_iterator it(statement.data(), statement.data() + statement.size(), kHarmlessUses), end;
             it != end; ++it)
            spans.emplace_back(starts[n] + it->position(), starts[n] + it->position() + it->length());
        for (const auto& [from, to] : spans) blank(code, from, to);
    }
}

struct Found {
    std::string file;
    int line;
    std::string form;
    std::string text;
};

std::vector<Found> console_writes(const std::string& file, const std::string& text)
{
    std::string code = code_only(text);
    const std::vector<size_t> starts = line_starts(code);
    blank_harmless_uses(code, starts);
    std::vector<Found> found;
    for (size_t n = 0; n < starts.size(); ++n) {
        const std::string_view line = line_at(code, starts, n);
        // (The patterns are slow: only lines with a name they look for are matched.)
        if (!holds_any(line, {"printf", "puts", "putc", "perror", "psig", "stdout", "stderr", "write", "send", "cout",
                              "cerr", "clog", "err.h", "error.h"}))
            continue;
        const std::string_view statement = statement_at(code, starts, n);
        for (const auto& [form, pattern] : console_forms()) {
            std::cmatch use;
            if (std::regex_search(statement.data(), statement.data() + statement.size(), use, pattern) &&
                static_cast<size_t>(use.position()) < line.size())
                found.push_back({file, static_cast<int>(n + 1), form, std::string(line_at(text, starts, n))});
        }
    }
    return found;
}

// The writers that may not use the logger: the logger itself, and code
// that runs where no lock may be taken (a forked child before its exec, a
// signal handler). Each with the number of its lines that write.
const std::map<std::string, int> kAllowed = {
    {"platform/log/Logging.cpp", 1},
    {"src/process/process_helpers.cpp", 2},
    {"src/miracast/wpa_p2p/eloop.cpp", 1},
};

TEST(ConsoleWrites, EachFormIsFoundAndHarmlessNamesAreNot)
{
    struct Case {
        const char* code;
        bool writes;
    };
    const Case cases[] = {
        {"printf(\"x %d\\n\", 1);", true},
        {"    if (a) printf(\"x\");", true},
        {"std::printf(\"x\");", true},
        {"::printf(\"x\");", true},
        {"vprintf(fmt, args);", true},
        {"puts(\"failed\");", true},
        {"perror(\"HIDIOCGRDESC\");", true},
        {"putchar('\\n');", true},
        {"fprintf(stderr, \"unsupported format 0x%08x\\n\", format);", true},
        {"std::fprintf(stdout, \"x\");", true},
        {"fputs(\"]\\n\", stderr);", true},
        {"fputc('[', stdout);", true},
        {"fwrite(buf, 1, n, stdout);", true},
        {"vfprintf(stderr, fmt, args);", true},
        {"(void)!write(STDERR_FILENO, a, strlen(a));", true},
        {"::write(1, text, len);", true},
        {"write(2, text, len);", true},
        {"dprintf(STDOUT_FILENO, \"x\");", true},
        {"write(fileno(stderr), text, len);", true},
        {"std::cout << x;", true},
        {"std::cerr << \"x\" << std::endl;", true},
        {"std::clog << x;", true},
        {"cerr << x;", true},
        {"std::wcout << L\"x\";", true},
        {"#include <err.h>", true},
        {"#include <error.h>", true},
        // A call split over lines.
        {"::write(\n    STDERR_FILENO, text, len);", true},
        {"(void)!write\n(2, text, len);", true},
        {"printf\n(\"x\");", true},
        {"std::clog\n    << x;", true},
        {"fprintf(\n    stderr, \"x\");", true},
        // A call after a literal with an encoding prefix.
        {"auto s = LR\"(a\"b)\"; puts(x);", true},
        {"auto s = u8R\"(a\"b)\"; printf(\"x\");", true},
        {"auto s = uR\"(\")\"; std::cerr << s;", true},
        {"auto s = UR\"x(\")x\"; write(2, t, n);", true},
        {"auto c = u8'\"'; puts(x);", true},
        // A console function named, not called: it is called elsewhere.
        {"auto say = printf;", true},
        {"int (*say)(const char*) = &puts;", true},
        {"#define SAY printf", true},
        {"std::for_each(b, e, putchar);", true},
        {"std::function<void(const char*)> f = std::perror;", true},
        {"(printf)(\"x\");", true},
        // Not the console.
        {"snprintf(buf, sizeof buf, \"%d\", 1);", false},
        {"vsnprintf(buf, n, fmt, args);", false},
        {"wpa_printf(MSG_INFO, \"x\");", false},
        {"LOG_INFO.format(\"mac ioctl error\");", false},
        {"log->printf(\"x\");", false},
        {"fprintf(fp, \"%d\", pin);", false},
        {"fputs(\"]\\n\", fp);", false},
        {"::write(fd_, text, len);", false},
        {"write(12, text, len);", false},
        {"fflush(stdout);", false},
        {"setvbuf(stdout, nullptr, _IOLBF, 0);", false},
        {"dup2(STDERR_FILENO, STDOUT_FILENO);", false},
        {"double y = std::clog(z);", false},
        {"int stdout_lines = 0;", false},
        {"// printf(\"x\"); std::cerr", false},
        {"/* fprintf(stderr, \"x\"); */ int a;", false},
        {"const char* s = \"printf(x) std::cout\";", false},
        {"const char* s = R\"(puts(\"x\"); std::cerr)\";", false},
        {"char c = '\"'; int n = 1'000; // printf(", false},
        {"int m = 0xAB'CD'EF; char q = '\"'; // puts(x)", false},
        {"auto s = LR\"(a\"puts(x)\")\";", false},
        {"fflush(\n    stdout);", false},
        {"int printf_count = 0;", false},
        {"log.printf(\"x\");", false},
        {"ini_puts(section, key, value, file);", false},
        {"mg_printf(conn, \"x\");", false},
        {"void f(const char* fmt, ...) __attribute__((format(printf, 1, 2)));", false},
        {"__attribute__((\n    format(printf, 2, 3))) void add(const char* format, ...)", false},
        {"[[gnu::format(printf, 1, 2)]] void f(const char* fmt, ...);", false},
        {"const char* s = \"printf\"; // std::printf, puts", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(!console_writes("case", c.code).empty(), c.writes);
    }
    // A comment or literal across lines hides what it holds, and the
    // lines after it keep their numbers.
    const std::vector<Found> found =
        console_writes("case", "/* one\nprintf(\"x\");\n*/\nint a = 1;\nputs(\"y\");\n");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].line, 5);
    // A call split over lines is named once, at the line it begins on.
    const std::vector<Found> split =
        console_writes("case", "int a;\nstd::cout\n    << a\n    << std::endl;\n::write(\n    2, t, n);\n");
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0].line, 2);
    EXPECT_EQ(split[1].line, 5);
}

TEST(ConsoleWrites, TheProgramsCodeWritesOnlyThroughTheLogger)
{
    const fs::path root = source_dir();
    std::map<std::string, std::vector<Found>> by_file;
    size_t files = 0;
    for (const char* folder : {"src", "platform"}) {
        ASSERT_TRUE(fs::is_directory(root / folder)) << root / folder;
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const std::string ext = entry.path().extension();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c" && ext != ".cc")) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            const std::string name = fs::relative(entry.path(), root).generic_string();
            ++files;
            for (Found& f : console_writes(name, text.str())) by_file[name].push_back(std::move(f));
        }
    }
    ASSERT_GT(files, 100u) << "the sources are not where they were looked for: " << root;
    std::string report;
    size_t lines = 0;
    for (const auto& [file, found] : by_file) {
        const auto allowed = kAllowed.find(file);
        if (allowed != kAllowed.end() && static_cast<int>(found.size()) == allowed->second) continue;
        for (const Found& f : found) {
            ++lines;
            if (report.size() < 16 * 1024)
                report += f.file + ":" + std::to_string(f.line) + " (" + f.form + "): " + f.text + "\n";
        }
    }
    EXPECT_EQ(lines, 0u) << lines << " lines of the program write to the console other than through the logger:\n"
                         << report;
}

} // namespace
