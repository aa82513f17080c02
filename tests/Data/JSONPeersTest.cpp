// JSON text exchanged with real JSON peers: Python's json module and jq read what this code
// writes, and this code reads what they write.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Data/JSONObject.h"
#include "JSONTestSupport.h"
#include "Support/ProcessKeepingLogger.h"
#include "Runtime/FileTestSupport.h"

using testsupport::CProcessKeepingLogger;

namespace
{

// Runs a shell command; false when it cannot run or exits with a failure.
bool RunCommand(const std::string& command, std::string& output)
{
    // Cleared first, so a caller can reuse one string for several commands without mixing their
    // output.
    output.clear();
    // Mode "r" captures standard output only; what the command writes to standard error stays out
    // of the returned text.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return false;
    char buffer[4096];
    size_t n;
    // Reads until fread returns 0, and appends by count so that zero bytes survive.
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, n);
    // pclose waits for the command and returns a wait status, not an exit code. A command ended by
    // a signal fails WIFEXITED, and one the shell cannot find exits with 127, so both count as
    // failures.
    int status = pclose(pipe);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::wstring Print(const CJSONObjectPtr& value)
{
    std::wstring text;
    value.ToText(text);
    return text;
}

// The same JSON value: numbers compare by value whether integer or real, since the peers
// write integral reals as integers.
bool SameValue(const CJSONObjectPtr& a, const CJSONObjectPtr& b, std::string& where)
{
    // The copies share the values of a and b, so no tree is duplicated, and they give the
    // non-const access used below.
    CJSONObjectPtr left(a);
    CJSONObjectPtr right(b);
    int leftType = left.GetType();
    int rightType = right.GetType();
    auto isNumber = [](int type) { return type == JT_INTEGER || type == JT_REAL; };
    if (isNumber(leftType) && isNumber(rightType))
    {
        int i = 0;
        double x = 0;
        double y = 0;
        // GetValue(i) refuses a real, and the comma expression then reads the real into x and
        // yields it. An integer 1000000 and a real 1e6 thus both become 1000000.0. The comparison
        // is exact, so a lost digit counts as a difference.
        x = left.GetValue(i) ? i : (left.GetValue(x), x);
        y = right.GetValue(i) ? i : (right.GetValue(y), y);
        return x == y;
    }
    if (leftType != rightType)
        return false;
    if (leftType == JT_ARRAY)
    {
        // On a value that is already an array, SetArray returns the elements without clearing
        // them. The type checks above keep this call from changing an operand.
        CJSONArray* x = left.CreateOrUse()->SetArray();
        CJSONArray* y = right.CreateOrUse()->SetArray();
        if (x->size() != y->size())
            return false;
        // As the recursion unwinds, each level puts its own step in front of the path: a mismatch
        // in element 2 of member list reads ".list[2]". The caller must pass an empty string, and
        // the comma makes the return value false.
        for (size_t k = 0; k < x->size(); ++k)
            if (!SameValue((*x)[k], (*y)[k], where))
                return where = "[" + std::to_string(k) + "]" + where, false;
        return true;
    }
    if (leftType == JT_STRUCTURE)
    {
        CJSONVarsMap* x = left.CreateOrUse()->SetStructure();
        CJSONVarsMap* y = right.CreateOrUse()->SetStructure();
        if (x->size() != y->size())
            return false;
        // With equal sizes, finding each name of x in y proves that the names are the same, so y
        // needs no walk of its own.
        for (const CJSONVarsMap::value_type& member : *x)
            if (y->count(member.first) == 0 || !SameValue(member.second, y->GetValue(member.first), where))
                return where = "." + jsontest::Narrow(member.first) + where, false;
        return true;
    }
    // Strings, booleans and nulls of equal type are left here, and for these equal text means
    // equal value.
    std::wstring x;
    std::wstring y;
    left.ToText(x);
    right.ToText(y);
    return x == y;
}

// A value with every type, the characters that need escapes, texts beyond ASCII, integer and
// real extremes and nesting.
CJSONObjectPtr EveryKindOfValue()
{
    CJSONObjectPtr root;
    root.SetValue(L"int", 42);
    // The two ends of the int range, where an overflow in printing or parsing would show.
    root.SetValue(L"intMin", INT_MIN);
    root.SetValue(L"intMax", INT_MAX);
    root.SetValue(L"real", 32.0852999);
    // Neither 0.1 nor one third is exact in binary. They compare equal after the round trip only
    // if enough digits are written; 17 significant ones always suffice for a double.
    root.SetValue(L"tenth", 0.1);
    root.SetValue(L"third", 1.0 / 3.0);
    root.SetValue(L"large", 1e300);
    // The smallest positive double, which a parser that loses subnormal numbers would turn into 0.
    root.SetValue(L"tiny", 5e-324);
    root.SetValue(L"million", 1e6);
    root.SetValue(L"negative", -17.25);
    root.SetValue(L"yes", true);
    root.SetValue(L"no", false);
    root.SetValue(L"escapes", L"q\" b\\ s/ \b\f\n\r\t \x01\x1F\x7F end");
    // The explicit length keeps the zero character and the b; from the bare literal the string
    // would end after a.
    root.SetValue(L"nul", std::wstring(L"a\0b", 3));
    root.SetValue(L"unicode", L"caf\u00E9 \u4E2D\u6587 \U0001F600 \u2028");
    root.SetValue(L"name with \"quotes\" and \u00E9", L"key escapes");
    root.SetValue(L"", L"empty name");
    CJSONObjectPtr list;
    list.SetValue(0, 1);
    // Index 1 is skipped on purpose, so the array fills it with a null.
    list.SetValue(2, L"after a null");
    CJSONObjectPtr empty;
    // Without this call the handle would stay empty and print as null instead of an empty array.
    empty.CreateOrUse()->SetArray();
    list.SetValue(3, empty);
    CJSONObjectPtr inner;
    inner.CreateOrUse()->SetStructure();
    list.SetValue(4, inner);
    root.SetValue(L"list", list);
    CJSONObjectPtr nested;
    // The list is shared, not copied, and is written out in both places.
    nested.SetValue(L"deeper", list);
    root.SetValue(L"nested", nested);
    return root;
}

class JSONPeers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so a machine without the
        // tools reports a failed test, not a skipped one.
        ASSERT_TRUE(m_sfFolder.IsValid());
        std::string version;
        ASSERT_TRUE(RunCommand("python3 --version", version)) << "python3 is needed";
        ASSERT_TRUE(RunCommand("jq --version", version)) << "jq is needed";
    }

    std::string Path(const char* name) const { return m_sfFolder.Path(name); }

    // Writes the value's UTF-8 text into a file and gives its path.
    std::string WriteValue(const CJSONObjectPtr& value, const char* name)
    {
        std::string text;
        value.ToText(text);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one.
        EXPECT_TRUE(m_sfFolder.WriteFile(name, text));
        return Path(name);
    }

    // Parses a peer's output; the parser must not complain.
    CJSONObjectPtr Parse(const std::string& text)
    {
        // Capture has to start before the parse, so that a complaint is noticed even when FromText
        // reports success.
        CProcessKeepingLogger log;
        CJSONObjectPtr value;
        EXPECT_TRUE(value.FromText(text.data(), static_cast<int>(text.size()))) << text;
        EXPECT_TRUE(log.Lines().empty()) << (log.Lines().empty() ? "" : log.Lines()[0]);
        return value;
    }

    // GoogleTest builds a new fixture for each test, so files of one test do not reach another.
    filetest::CScratchFolder m_sfFolder;
};

// The peers accept the text, and their rewriting of it reads back as the same value.
TEST_F(JSONPeers, PythonAndJqReadWhatIsWritten)
{
    CJSONObjectPtr original = EveryKindOfValue();
    std::string file = WriteValue(original, "value.json");
    // Each command ends in a blank because the file path is appended to it. Together they cover
    // escaped and raw UTF-8 text from Python, and indented and single-line text from jq.
    const char* commands[] = {
        "python3 -m json.tool ",                                                        // \u escapes
        "python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])), ensure_ascii=False))' ",
        "jq . ",
        "jq -c . ",
    };
    for (const char* command : commands)
    {
        std::string output;
        ASSERT_TRUE(RunCommand(command + file, output)) << command;
        std::string where;
        // The condition runs before the message is put together, so the path is already filled in
        // when it is printed.
        EXPECT_TRUE(SameValue(Parse(output), original, where)) << command << " differs at " << where << "\n" << output;
    }
}

// Python compares what it wrote with this code's reading and rewriting of it, for documents
// of device-like records in both of Python's escape styles.
TEST_F(JSONPeers, PythonFindsItsOwnDocumentUnchanged)
{
    // The fixed seed gives the same documents on each run with one Python version. Uptime starts
    // at 2**31, one above INT_MAX, and Debt at one below INT_MIN, so both need a real; their sizes
    // stay below 2**53, where a double still holds whole numbers exactly.
    const char* script =
        "import json, random, sys\n"
        "random.seed(7)\n"
        "def record(i):\n"
        "    return {'DeviceID': i, 'HardwareID': '%012x' % random.getrandbits(48),\n"
        "            'Name': random.choice(['Unit', 'Caf\\u00e9', '\\u8f66\\u8f86', 'Cam \\U0001F4F7']) + ' %d' % i,\n"
        "            'Online': random.random() < 0.5, 'Battery': random.randint(0, 100),\n"
        "            'Latitude': random.uniform(-90, 90), 'Longitude': random.uniform(-180, 180),\n"
        "            'Speed': round(random.uniform(0, 130), 1), 'Uptime': random.randint(2**31, 2**40),\n"
        "            'Debt': -random.randint(2**31 + 1, 2**52), 'Note': 'line\\nbreak \"quoted\" \\\\ tab\\t',\n"
        "            'Channels': [{'Type': t, 'Index': k, 'Bitrate': 1e6 * (k + 1)} for k, t in enumerate(['Video', 'Audio'])],\n"
        "            'Geofences': [], 'Extra': {}}\n"
        "doc = {'Devices': [record(i) for i in range(200)], 'Count': 200}\n"
        "json.dump(doc, open(sys.argv[1] + '/ascii.json', 'w'))\n"
        "json.dump(doc, open(sys.argv[1] + '/utf8.json', 'w', encoding='utf-8'), ensure_ascii=False, indent=2)\n";
    ASSERT_TRUE(m_sfFolder.WriteFile("make.py", script));
    std::string output;
    ASSERT_TRUE(RunCommand("python3 " + Path("make.py") + " " + m_sfFolder.Path(), output)) << output;

    for (const char* name : {"ascii.json", "utf8.json"})
    {
        std::string text = m_sfFolder.ReadFile(name);
        ASSERT_FALSE(text.empty());
        CJSONObjectPtr value = Parse(text);
        int count = 0;
        ASSERT_TRUE(value.GetValue(L"Count", count));
        EXPECT_EQ(count, 200);
        std::string written = WriteValue(value, "ours.json");
        // Python treats 2147483648 and 2147483648.0 as equal, so whole numbers that passed through
        // a real still match. A difference exits with 1, which RunCommand reports as false.
        std::string compare = "python3 -c 'import json,sys; a=json.load(open(sys.argv[1])); b=json.load(open(sys.argv[2]));"
                              " sys.exit(0 if a == b else 1)' " +
                              Path(name) + " " + written;
        EXPECT_TRUE(RunCommand(compare, output)) << name;
    }
}

// Values that the peers write in their own ways.
TEST_F(JSONPeers, PeerTextsReadAsTheirValues)
{
    std::string output;
    ASSERT_TRUE(RunCommand("python3 -c 'import json; print(json.dumps({\"emoji\": \"\\U0001F600\", \"e\": \"\\u00e9\","
                           " \"ctl\": \"\\x01\\t\", \"big\": 2**40, \"neg\": -2**31, \"r\": 0.1, \"list\": [1, None, True]}))'",
                           output));
    // Makes sure that Python wrote the emoji as two escapes, so that the read below really tests
    // joining a surrogate pair into one character.
    EXPECT_NE(output.find("\\ud83d\\ude00"), std::string::npos) << output;
    CJSONObjectPtr fromPython = Parse(output);
    std::wstring text;
    ASSERT_TRUE(fromPython.GetValue(L"emoji", text));
    EXPECT_EQ(text, L"\U0001F600");
    ASSERT_TRUE(fromPython.GetValue(L"e", text));
    EXPECT_EQ(text, L"\u00E9");
    ASSERT_TRUE(fromPython.GetValue(L"ctl", text));
    EXPECT_EQ(text, L"\x01\t");
    // 2**40 is too large for an int and is therefore read as a real.
    double big = 0;
    ASSERT_TRUE(fromPython.GetValue(L"big", big));
    EXPECT_EQ(big, 1099511627776.0);
    // -2**31 still fits an int, though its magnitude, 2147483648, is one more than INT_MAX.
    int neg = 0;
    ASSERT_TRUE(fromPython.GetValue(L"neg", neg));
    EXPECT_EQ(neg, INT_MIN);
    EXPECT_EQ(Print(fromPython.GetObject(L"list")), L"[ 1, null, true ]");

    // With -n jq builds the value without waiting for input. It decodes the escapes itself and
    // writes raw UTF-8, unlike Python's output above.
    ASSERT_TRUE(RunCommand("jq -n -c '{a: \"\\u00e9\\ud83d\\ude00\", b: [1, 2.5, null, -0.001], c: {d: true, e: {}}}'",
                           output));
    CJSONObjectPtr fromJq = Parse(output);
    ASSERT_TRUE(fromJq.GetValue(L"a", text));
    EXPECT_EQ(text, L"\u00E9\U0001F600");
    EXPECT_EQ(Print(fromJq.GetObject(L"b")), L"[ 1, 2.5, null, -0.001 ]");
    EXPECT_EQ(Print(fromJq.GetObject(L"c")), L"{ \"d\":true, \"e\":{  } }");
}

} // namespace
