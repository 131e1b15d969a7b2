// Every constant of ZelkParser_c.h agrees with ZelkParser.h: the same value
// for a C host, and the same value and type for a C++ host whichever header
// it includes; and neither header declares a constant the list in
// constants.h lacks.
#include <gtest/gtest.h>

#include <ZelkParser.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "constants.h"
#include "constants_rows.h"

namespace {

const ZelkConstant kConstantsCxx[] = {ZELK_EACH_CONSTANT(ZELK_CXX_ROW)};
constexpr std::size_t kCount = sizeof kConstantsCxx / sizeof kConstantsCxx[0];

TEST(Constants, BothHeadersGiveTheSameValuesAndTypes) {
    for (std::size_t i = 0; i < kCount; ++i) {
        const ZelkConstant& cxx = kConstantsCxx[i];
        const ZelkConstant& c = zelk_constants_c[i];
        const ZelkConstant& cHeaderCxx = kConstantsCHeaderCxx[i];
        EXPECT_EQ(c.value, cxx.value) << cxx.name << " in C";
        EXPECT_EQ(cHeaderCxx.value, cxx.value) << cxx.name << " from ZelkParser_c.h in C++";
        EXPECT_EQ(cHeaderCxx.size, cxx.size) << cxx.name << "'s type";
        EXPECT_EQ(cHeaderCxx.is_signed, cxx.is_signed) << cxx.name << "'s type";
    }
}

std::string ReadHeader(const char* name) {
    std::ifstream in(std::string(ZELK_HEADER_DIR) + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> Matches(const std::string& text, const char* pattern) {
    std::set<std::string> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        out.insert((*it)[1].str());
    }
    return out;
}

TEST(Constants, TheListNamesEveryConstantOfBothHeaders) {
    std::set<std::string> listed;
    for (const ZelkConstant& c : kConstantsCxx) listed.insert(c.name);
    ASSERT_EQ(listed.size(), kCount);  // no name twice

    const std::string cHeader = ReadHeader("ZelkParser_c.h");
    const std::string cxxHeader = ReadHeader("ZelkParser.h");
    // C++: "constexpr <type> NAME ="; C: an enumerator "    NAME = <number>".
    const char* constexprNames = R"(constexpr [A-Za-z_ ]+ ([A-Z][A-Z0-9_]*) =)";
    EXPECT_EQ(Matches(cHeader, constexprNames), listed) << "ZelkParser_c.h, C++ part";
    EXPECT_EQ(Matches(cHeader, R"(\n +([A-Z][A-Z0-9_]*) = -?[0-9]+,?(?=\n))"), listed) << "ZelkParser_c.h, C part";
    EXPECT_EQ(Matches(cxxHeader, constexprNames), listed) << "ZelkParser.h";
}

}  // namespace
