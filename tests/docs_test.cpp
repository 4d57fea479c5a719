// The manual page and the README: the page renders without warnings, both
// document exactly the options that -help lists, and the README's and
// docs/'s links lead to files and headings that exist.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace {

std::string read_file(const char* path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The options -help lists, aliases included ("-help", "-h").
std::set<std::string> help_options() {
    RunResult help = run_pcxenc({"-help"});
    EXPECT_EQ(help.status, 0);
    std::set<std::string> in_help;
    std::regex line(R"(^  (-[a-z0-9]+(?:-[a-z0-9]+)*)(?:, (-[a-z0-9]+))?)");
    std::istringstream lines(help.out);
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        if (!std::regex_search(l, m, line)) continue;
        in_help.insert(m[1]);
        if (m[2].matched) in_help.insert(m[2]);
    }
    return in_help;
}

// The text of a markdown file from its "## HEADING" line to the next one.
std::string markdown_section(const std::string& text, const std::string& heading) {
    size_t begin = text.find("\n## " + heading + "\n");
    if (begin == std::string::npos) return "";
    size_t end = text.find("\n## ", begin + 1);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// A heading's anchor as GitHub makes it: lower case, spaces to hyphens,
// other punctuation dropped.
std::string anchor_of(const std::string& heading) {
    std::string anchor;
    for (unsigned char c : heading) {
        if (std::isalnum(c) || c == '-' || c == '_')
            anchor += static_cast<char>(std::tolower(c));
        else if (c == ' ')
            anchor += '-';
    }
    return anchor;
}

TEST(ManPage, RendersWithoutWarnings) {
    RunResult groff = run_program({"groff", "-t", "-man", "-ww", "-z", PCXENC_MAN_PAGE});
    EXPECT_EQ(groff.status, 0);
    EXPECT_EQ(groff.err, "");
    // man also checks that every line fits the usual 80 columns.
    RunResult man = run_program({"env", "MANWIDTH=80", "man", "--warnings", "-l", PCXENC_MAN_PAGE});
    EXPECT_EQ(man.status, 0);
    EXPECT_EQ(man.err, "");
    EXPECT_NE(man.out.find("EXIT STATUS"), std::string::npos);
}

TEST(ManPage, ListsTheSameOptionsAsHelp) {
    std::string page = read_file(PCXENC_MAN_PAGE);
    size_t begin = page.find(".SH OPTIONS"), end = page.find(".SH EXIT STATUS");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    std::string options = page.substr(begin, end - begin);
    // Each option is a tagged paragraph: .TP, then .B/.BI/.BR naming it.
    std::set<std::string> in_page;
    std::regex tag(R"(\.TP\n\.B[IR]? \\-([a-z0-9]+(?:\\-[a-z0-9]+)*)(?: ", " \\-([a-z0-9]+))?)");
    for (std::sregex_iterator it(options.begin(), options.end(), tag), done; it != done; ++it) {
        in_page.insert("-" + std::regex_replace((*it)[1].str(), std::regex(R"(\\)"), ""));
        if ((*it)[2].matched) in_page.insert("-" + (*it)[2].str());
    }

    std::set<std::string> in_help = help_options();
    EXPECT_EQ(in_page, in_help);
    // 24bit 8bit packed colors map palette-bits mono dither nodither transparent background
    // xpos ypos verbose o force quiet version help h
    EXPECT_EQ(in_page.size(), 20u);
}

TEST(Readme, OptionsTableListsTheSameOptionsAsHelp) {
    std::string usage = markdown_section(read_file(PCXENC_SOURCE_DIR "/README.md"), "Usage");
    ASSERT_NE(usage, "");
    // A row per option: | `-colors N` | ... or | `-help`, `-h` | ...
    std::set<std::string> in_readme;
    std::regex row(R"(\n\| `(-[a-z0-9]+(?:-[a-z0-9]+)*)[^`]*`(?:, `(-[a-z0-9]+)`)? \|)");
    for (std::sregex_iterator it(usage.begin(), usage.end(), row), done; it != done; ++it) {
        in_readme.insert((*it)[1].str());
        if ((*it)[2].matched) in_readme.insert((*it)[2].str());
    }
    EXPECT_EQ(in_readme, help_options());
}

TEST(Readme, LinksLeadToFilesAndHeadings) {
    // The README points to docs/ for the measurements and the tests; each
    // of these files may link to the others and to headings.
    const char* files[] = {"README.md", "docs/performance.md", "docs/quality.md", "docs/testing.md",
                           "docs/compatibility.md"};
    std::string readme = read_file(PCXENC_SOURCE_DIR "/README.md");
    for (const char* moved : {"docs/performance.md", "docs/quality.md", "docs/testing.md"})
        EXPECT_NE(readme.find(std::string("](") + moved + ")"), std::string::npos) << moved;

    std::regex link(R"(\]\(([^)#:]*)(?:#([^)]*))?\))"), heading(R"((?:^|\n)#+ ([^\n]*))");
    for (const char* name : files) {
        std::string path = std::string(PCXENC_SOURCE_DIR) + "/" + name;
        std::string text = read_file(path.c_str());
        ASSERT_NE(text, "") << name;
        std::string dir = path.substr(0, path.rfind('/') + 1);
        std::set<std::string> anchors;
        for (std::sregex_iterator it(text.begin(), text.end(), heading), done; it != done; ++it)
            anchors.insert(anchor_of((*it)[1].str()));
        for (std::sregex_iterator it(text.begin(), text.end(), link), done; it != done; ++it) {
            std::string target = (*it)[1].str();
            if (!target.empty()) {
                EXPECT_TRUE(std::ifstream(dir + target).good()) << name << " -> " << target;
            } else if ((*it)[2].matched) {
                EXPECT_EQ(anchors.count((*it)[2].str()), 1u) << name << " -> #" << (*it)[2];
            }
        }
    }
}

} // namespace
