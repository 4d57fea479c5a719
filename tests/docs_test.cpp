// The manual page: it renders without warnings, and it documents exactly
// the options that -help lists.
#include "test_support.h"

#include <gtest/gtest.h>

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
    std::regex tag(R"(\.TP\n\.B[IR]? \\-([a-z0-9]+)(?: ", " \\-([a-z0-9]+))?)");
    for (std::sregex_iterator it(options.begin(), options.end(), tag), done; it != done; ++it) {
        in_page.insert("-" + (*it)[1].str());
        if ((*it)[2].matched) in_page.insert("-" + (*it)[2].str());
    }

    RunResult help = run_pcxenc({"-help"});
    ASSERT_EQ(help.status, 0);
    std::set<std::string> in_help;
    std::regex line(R"(^  (-[a-z0-9]+)(?:, (-[a-z0-9]+))?)");
    std::istringstream lines(help.out);
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        if (!std::regex_search(l, m, line)) continue;
        in_help.insert(m[1]);
        if (m[2].matched) in_help.insert(m[2]);
    }
    EXPECT_EQ(in_page, in_help);
    // 24bit 8bit packed colors map mono nodither background xpos ypos verbose quiet version help
    // h
    EXPECT_EQ(in_page.size(), 15u);
}

} // namespace
