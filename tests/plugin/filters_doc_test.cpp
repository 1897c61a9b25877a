// docs/filters.md against the plugin's registration: every registered function
// has a section whose argument table names each registered argument, in order,
// with its registered type, and "required" exactly where it is not optional.
// When an argument string changes, this fails until the reference follows.
#include "qn_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Compares two readings of each function's signature: the argument table in the document and the
// string the plugin registers. The fixture loads the plugin, parses the document with readDocument
// and collects the registered strings; mismatches then turns a string into rows with registered
// and compares them with the documented ones by position. One test runs this over the real
// registrations and also looks for documented functions that do not exist. The other alters a
// signature and expects the comparison to notice.
const VSAPI *api() { return getVapourSynthAPI(VAPOURSYNTH_API_VERSION); }

// def is "required" for a required argument on both sides. Otherwise it holds the documented
// default, or nothing when the row comes from a registration.
struct Row {
    std::string name, type, def;
};

// Starts behind the leading bar and stores a cell at each later one, so text after the last bar is
// dropped. "| `a` | int | 5 |" gives "`a`", "int" and "5".
std::vector<std::string> cells(const std::string &line) {
    std::vector<std::string> out;
    std::string cell;
    for (size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '|') {
            size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
            // A cell of spaces only has no first character to cut from and becomes an empty
            // string.
            out.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
            cell.clear();
        } else {
            cell += line[i];
        }
    }
    return out;
}

std::string unquote(std::string s) {
    // The length check keeps a lone backtick, which is both front and back, from being treated as
    // a pair.
    if (s.size() >= 2 && s.front() == '`' && s.back() == '`')
        s = s.substr(1, s.size() - 2);
    return s;
}

// "## `qn.Name`" starts a section; "| `arg` | type | default | ..." rows follow.
std::map<std::string, std::vector<Row>> readDocument(const std::string &path) {
    // A file that cannot be opened yields no lines and so an empty map, which SetUp reports.
    std::ifstream f(path);
    std::map<std::string, std::vector<Row>> doc;
    std::string line, current;
    while (std::getline(f, line)) {
        if (line.rfind("## `qn.", 0) == 0) {
            // 7 is the length of "## `qn.", so "## `qn.Super`" gives "Super".
            current = line.substr(7, line.find('`', 7) - 7);
            // Creates the entry even if no rows follow, so that a function without arguments still
            // counts as documented.
            doc[current];
        } else if (line.rfind("## ", 0) == 0) {
            // Another second-level heading ends the section. Deeper headings such as "### " do not
            // match, and rows below them still belong to the function.
            current.clear();
        } else if (!current.empty() && line.rfind("| `", 0) == 0) {
            // Header and separator lines do not start with a backticked cell and are passed over.
            // Any other table in the section whose first cell is backticked would count as
            // arguments.
            std::vector<std::string> c = cells(line);
            if (c.size() >= 3)
                doc[current].push_back({unquote(c[0]), unquote(c[1]), c[2]});
        }
    }
    return doc;
}

// "name:int[]:opt;" -> {name, "int[]", not required}
std::vector<Row> registered(const std::string &argString) {
    std::vector<Row> rows;
    std::stringstream ss(argString);
    std::string arg;
    while (std::getline(ss, arg, ';')) {
        // An empty piece would leave parts without the element 0 used below.
        if (arg.empty())
            continue;
        std::vector<std::string> parts;
        std::stringstream as(arg);
        std::string p;
        while (std::getline(as, p, ':'))
            parts.push_back(p);
        Row r{parts[0], "", "required"};
        // Starts at 1 so that the name is never taken for a flag: "opt:int:opt" is an optional int
        // called opt. Parts other than "opt" are joined into the type with colons.
        for (size_t i = 1; i < parts.size(); ++i) {
            if (parts[i] == "opt")
                r.def.clear();
            else
                r.type += (r.type.empty() ? "" : ":") + parts[i];
        }
        rows.push_back(r);
    }
    return rows;
}

// What disagrees between a function's section and its registered signature
// ("Name;args"); empty when they agree.
std::vector<std::string> mismatches(const std::map<std::string, std::vector<Row>> &doc, const std::string &sig) {
    const std::string name = sig.substr(0, sig.find(';'));
    auto it = doc.find(name);
    if (it == doc.end())
        return {"docs/filters.md has no section \"## `qn." + name + "`\""};
    std::vector<std::string> out;
    const std::vector<Row> want = registered(sig.substr(sig.find(';') + 1));
    const std::vector<Row> &got = it->second;
    // A differing count is reported, but the rows both sides have are still compared, which helps
    // to find where they part. One missing row shifts the later ones, so it can produce several
    // messages.
    if (got.size() != want.size())
        out.push_back(name + ": " + std::to_string(got.size()) + " argument rows for " + std::to_string(want.size()) +
                      " registered arguments");
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        if (got[i].name != want[i].name)
            out.push_back(name + ": row " + std::to_string(i + 1) + " is '" + got[i].name + "', registered '" +
                          want[i].name + "'");
        if (got[i].type != want[i].type)
            out.push_back(name + ": " + want[i].name + " is documented as " + got[i].type + ", registered as " +
                          want[i].type);
        // Only required against optional is compared; the text of a documented default is not
        // checked.
        if ((got[i].def == "required") != (want[i].def == "required"))
            out.push_back(name + ": " + want[i].name +
                          (want[i].def == "required" ? " is required" : " is optional: give its default"));
    }
    return out;
}

class FilterReference : public ::testing::Test {
protected:
    void SetUp() override {
        // loadPlugin returns an empty string on success. It has to come before the lookup by
        // namespace, and a failed ASSERT here keeps the test body from running.
        ASSERT_EQ(core.loadPlugin(QN_PLUGIN_PATH), "");
        doc = readDocument(QN_FILTERS_DOC);
        ASSERT_FALSE(doc.empty()) << "cannot read " << QN_FILTERS_DOC;
        VSMap *funcs = api()->getFunctions(api()->getPluginByNs("qn", core.core()));
        ASSERT_NE(funcs, nullptr);
        for (int k = 0; k < api()->propNumKeys(funcs); ++k)
            signatures.push_back(api()->propGetData(funcs, api()->propGetKey(funcs, k), 0, nullptr));
        // The map belongs to the caller. Its strings go with it, so they are copied into
        // signatures first.
        api()->freeMap(funcs);
    }
    qn::test::Core core{1};
    std::map<std::string, std::vector<Row>> doc;
    std::vector<std::string> signatures;
};

TEST_F(FilterReference, EveryRegisteredArgumentIsDocumentedAsRegistered) {
    // Has to be changed whenever a function is added to or removed from the registration.
    EXPECT_EQ(signatures.size(), 19u);
    std::vector<std::string> names;
    for (const std::string &sig : signatures) {
        names.push_back(sig.substr(0, sig.find(';')));
        for (const std::string &m : mismatches(doc, sig))
            ADD_FAILURE() << m;
    }
    // Covers the opposite direction: the loop above starts from registrations and cannot see a
    // section left behind by a removed function.
    for (const auto &kv : doc)
        EXPECT_NE(std::find(names.begin(), names.end(), kv.first), names.end())
            << "docs/filters.md documents qn." << kv.first << ", which is not registered";
}

// The check itself: a registration changed without the document is caught.
TEST_F(FilterReference, AChangedArgumentStringIsCaught) {
    const std::string degrain = "Degrain1;clip:clip;super:clip;mvbw:clip;mvfw:clip;thsad:int:opt;thsadc:int:opt;"
                                "plane:int:opt;limit:int:opt;limitc:int:opt;thscd1:int:opt;thscd2:int:opt;opt:int:opt;";
    // The unchanged string must agree with the document first, otherwise the cases below would
    // report mismatches whatever they change.
    ASSERT_TRUE(mismatches(doc, degrain).empty());
    struct Case {
        const char *what, *from, *to;
    };
    const Case cases[] = {
        {"renamed", "thsadc:", "thsad2:"},
        {"retyped", "thsad:int", "thsad:float"},
        {"made required", "plane:int:opt", "plane:int"},
        {"added", "opt:int:opt;", "opt:int:opt;extra:int:opt;"},
        {"removed", "limitc:int:opt;", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string sig = degrain;
        // Replaces the first occurrence. A from text that does not occur in degrain makes replace
        // throw std::out_of_range, so the cases have to follow changes to that string.
        sig.replace(sig.find(c.from), std::string(c.from).size(), c.to);
        EXPECT_FALSE(mismatches(doc, sig).empty());
    }
    EXPECT_FALSE(mismatches(doc, "Degrain9;clip:clip;").empty()) << "an undocumented function";
}

} // namespace
