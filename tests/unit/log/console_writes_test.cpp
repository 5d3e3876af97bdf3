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
#include <vector>

#include "common/source_dir.h"

namespace {

namespace fs = std::filesystem;

// The text with its comments and its string and character literals
// blanked (line breaks kept, so that lines keep their numbers).
std::string code_only(const std::string& text)
{
    std::string out = text;
    auto blank = [&](size_t from, size_t to) {
        for (size_t i = from; i < to && i < out.size(); ++i)
            if (out[i] != '\n') out[i] = ' ';
    };
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "//") == 0) {
            size_t end = text.find('\n', i);
            end = end == std::string::npos ? text.size() : end;
            blank(i, end);
            i = end;
        } else if (text.compare(i, 2, "/*") == 0) {
            size_t end = text.find("*/", i + 2);
            end = end == std::string::npos ? text.size() : end + 2;
            blank(i, end);
            i = end;
        } else if (text.compare(i, 2, "R\"") == 0 && (i == 0 || !isalnum(static_cast<unsigned char>(text[i - 1])))) {
            const size_t open = text.find('(', i + 2);
            if (open == std::string::npos) break;
            const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
            size_t end = text.find(close, open);
            end = end == std::string::npos ? text.size() : end + close.size();
            blank(i, end);
            i = end;
        } else if (text[i] == '"' ||
                   (text[i] == '\'' && (i == 0 || !isxdigit(static_cast<unsigned char>(text[i - 1]))))) {
            // (A quote after a hex digit is a digit separator: 1'000.)
            const char quote = text[i];
            size_t end = i + 1;
            while (end < text.size() && text[end] != quote && text[end] != '\n') end += text[end] == '\\' ? 2 : 1;
            blank(i, end + 1);
            i = end + 1;
        } else {
            ++i;
        }
    }
    return out;
}

// Each form of writing to the console, as a pattern over code.
const std::vector<std::pair<std::string, std::regex>>& console_forms()
{
    static const std::vector<std::pair<std::string, std::regex>> forms = {
        // Functions that write to standard output or error by themselves
        // (not a member of the same name: "log.format", "wpa_printf").
        {"stdio call", std::regex(R"((^|[^\w.>])(printf|vprintf|puts|perror|putchar|putchar_unlocked|)"
                                  R"(printf_unlocked|psignal|psiginfo)\s*\()")},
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

// Uses of stdio's streams that write nothing.
const std::regex kHarmlessStreamUse(R"((^|[^\w.>])(fflush|setvbuf|setbuf|setlinebuf)\s*\(\s*std(out|err)\s*[,)])");

struct Found {
    std::string file;
    int line;
    std::string form;
    std::string text;
};

std::vector<Found> console_writes(const std::string& file, const std::string& text)
{
    std::vector<Found> found;
    std::istringstream code(code_only(text));
    std::istringstream source(text);
    int number = 0;
    for (std::string line, original; std::getline(code, line) && std::getline(source, original);) {
        ++number;
        // (The patterns are slow: only lines with a name they look for are matched.)
        static const char* const kNames[] = {"printf", "puts", "putc", "perror", "psig", "stdout", "stderr",
                                             "write",  "send", "cout", "cerr",   "clog", "err.h",  "error.h"};
        if (std::none_of(std::begin(kNames), std::end(kNames),
                         [&](const char* name) { return line.find(name) != std::string::npos; }))
            continue;
        const std::string without_harmless = std::regex_replace(line, kHarmlessStreamUse, "$1");
        for (const auto& [form, pattern] : console_forms()) {
            if (std::regex_search(without_harmless, pattern)) found.push_back({file, number, form, original});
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
