// g++ 12 destroys a lambda written inside a co_await (or co_return / co_yield) expression twice:
// every capture with a destructor is released once too often (a guard pointer's count, a
// shared_ptr's owners). The sources must build such a lambda, or the task or future that holds
// it, in a statement of its own.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The text with comments and string and character literals blanked, lines kept.
std::string code(const std::string& text) {
    // The copy keeps every offset of the input, so positions and line counts taken from it match
    // the original text; quote characters themselves stay in place.
    std::string out = text;
    enum { plain, line, block, str, chr } state = plain;
    for (size_t i = 0; i < out.size(); ++i) {
        const char c = out[i], next = i + 1 < out.size() ? out[i + 1] : '\0';
        switch (state) {
        case plain:
            // A quote right after R opens a raw string: the delimiter is the text between the
            // quote and '(', and the literal ends at ')' + delimiter + '"'.
            if (c == '"' && i > 0 && out[i - 1] == 'R') { // R"delim( ... )delim"
                const size_t open = out.find('(', i);
                const std::string end = ")" + out.substr(i + 1, open - i - 1) + "\"";
                const size_t close = out.find(end, open);
                // An unterminated raw string is blanked to the end of the text; otherwise stop is
                // the closing quote, which is kept, and the loop's ++i moves past it.
                const size_t stop = close == std::string::npos ? out.size() : close + end.size() - 1;
                for (size_t k = i + 1; k < stop; ++k)
                    if (out[k] != '\n') out[k] = ' ';
                i = stop;
                continue;
            }
            if (c == '/' && next == '/')
                state = line;
            else if (c == '/' && next == '*')
                state = block;
            else if (c == '"')
                state = str;
            else if (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(out[i - 1]))))
                state = chr;
            else
                continue;
            if (state == line || state == block) out[i] = ' ';
            continue;
        case line:
            if (c == '\n')
                state = plain;
            else
                out[i] = ' ';
            continue;
        case block:
            if (c == '*' && next == '/') {
                out[i] = out[i + 1] = ' ';
                ++i;
                state = plain;
            } else if (c != '\n') {
                out[i] = ' ';
            }
            continue;
        case str:
        case chr:
            // A backslash and the character it escapes are both blanked, so \" or \' never ends
            // the literal; a newline after a backslash stays.
            if (c == '\\') {
                out[i] = ' ';
                if (i + 1 < out.size() && out[i + 1] != '\n') out[++i] = ' ';
            } else if ((state == str && c == '"') || (state == chr && c == '\'')) {
                state = plain;
            } else if (c != '\n') {
                out[i] = ' ';
            }
            continue;
        }
    }
    return out;
}

// The line of each co_await, co_return or co_yield whose expression writes a lambda.
std::vector<int> lambdasInCoroutineExpressions(const std::string& text) {
    static const std::regex keyword(R"(\bco_(await|return|yield)\b)");
    // A lambda here is brackets with nothing bracketed inside, an optional parameter list without
    // nested parentheses, optional mutable and trailing return type, then '{'; a subscript such as
    // a[1] fails because no brace follows it.
    static const std::regex lambda(R"(\[[^\[\]]*\]\s*(\([^()]*\))?\s*(mutable\s*)?(->[^{;]*)?\{)");
    const std::string c = code(text);
    std::vector<int> lines;
    for (auto it = std::sregex_iterator(c.begin(), c.end(), keyword); it != std::sregex_iterator(); ++it) {
        // Scans to the statement's end: a ';' at depth 0, or a closer that falls below the
        // starting depth, as when the keyword sits inside an enclosing call.
        size_t i = size_t(it->position() + it->length());
        int depth = 0;
        for (; i < c.size(); ++i) {
            if (c[i] == '(' || c[i] == '[' || c[i] == '{')
                ++depth;
            else if (c[i] == ')' || c[i] == ']' || c[i] == '}') {
                if (--depth < 0) break;
            } else if (c[i] == ';' && depth == 0) {
                break;
            }
        }
        const std::string expression = c.substr(size_t(it->position()), i - size_t(it->position()));
        // The line is the count of newlines before the keyword plus one; a nested co_await in the
        // same statement is matched again on its own, which is why the second case expects {1, 1}.
        if (std::regex_search(expression, lambda))
            lines.push_back(int(std::count(c.begin(), c.begin() + it->position(), '\n')) + 1);
    }
    return lines;
}

TEST(CoroutineRules, FindsLambdasWrittenInsideCoroutineExpressions) {
    struct Case {
        const char* text;
        std::vector<int> lines;
    } cases[] = {
        {"co_await run([p] { return p->go(); });", {1}},
        {"co_return co_await perform(item, [helper, uid](Item i) {\n  return go(i);\n});", {1, 1}},
        {"auto f = run([p] { return 1; });\nco_await f;", {}},
        {"co_await f(a[1], b[i]);", {}},
        {"// co_await run([p] { return 1; });\nco_await f;", {}},
        {"co_await f(\"[x] {\");", {}},
        {"co_await g([](int) mutable -> int { return 0; });", {1}},
        {"co_await a;\nco_await h([&] { x(); });", {2}},
        {"co_await f(R\"x(co_await g([p] { });)x\");", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(lambdasInCoroutineExpressions(c.text), c.lines) << c.text;
}

TEST(CoroutineRules, NoSourceWritesALambdaInsideACoroutineExpression) {
    // VELMORA_SOURCE_DIR comes from the build; missing directories are skipped and only .cpp and
    // .h files are read.
    const fs::path root(VELMORA_SOURCE_DIR);
    std::vector<std::string> found;
    for (const char* dir : {"Velmora", "VelmoraSync", "VelmoraMountAgent", "platform", "launcher", "shared",
                            "us_orlent_Velmora_helper", "tests", "bench"}) {
        if (!fs::exists(root / dir)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / dir)) {
            const auto ext = entry.path().extension();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            for (int line : lambdasInCoroutineExpressions(text.str()))
                found.push_back(fs::relative(entry.path(), root).string() + ":" + std::to_string(line));
        }
    }
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

} // namespace
