// Expected values in the tables were computed with python3 integers: a + b, a - b, a * b, the truncating quotient q = sign * (|a| // |b|) and the
// remainder a - q * b, powers with **, modular powers with pow(base, e, m).

#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Security/BigInt.h"

namespace {

// Operands and expected results are decimal text, because most of them exceed any built-in integer
// type and ToString() can be compared with them directly.
struct SArithmeticRow
{
    const char* a;
    const char* b;
    const char* sum;
    const char* difference;
    const char* product;
    const char* quotient;   // null: divisor zero
    const char* remainder;  // null: divisor zero
};

// Division truncates toward zero and the remainder takes the sign of the dividend. For -7 and 2
// the magnitudes give 7 / 2 = 3, so the quotient is -3 and the remainder is -7 - (-3 * 2) = -1;
// for 7 and -2 the quotient is again -3 but the remainder is 1. Results that are zero must print
// as "0" without a sign, as in -2 / 3.
const SArithmeticRow kArithmetic[] = {
    {"0", "5", "5", "-5", "0", "0", "0"},
    {"5", "0", "5", "5", "0", nullptr, nullptr},
    {"999999999", "1", "1000000000", "999999998", "999999999", "999999999", "0"},
    {"-1", "-999999999", "-1000000000", "999999998", "999999999", "0", "-1"},
    {"10000000000000000000000000000000000000000", "-1", "9999999999999999999999999999999999999999", "10000000000000000000000000000000000000001", "-10000000000000000000000000000000000000000", "-10000000000000000000000000000000000000000", "0"},
    {"-10000000000000000000000000000000000000000", "1", "-9999999999999999999999999999999999999999", "-10000000000000000000000000000000000000001", "-10000000000000000000000000000000000000000", "-10000000000000000000000000000000000000000", "0"},
    {"123", "-123", "0", "246", "-15129", "-1", "0"},
    {"-456", "456", "0", "-912", "-207936", "-1", "0"},
    {"99999999999999999999", "99999999999999999999", "199999999999999999998", "0", "9999999999999999999800000000000000000001", "1", "0"},
    {"-7", "2", "-5", "-9", "-14", "-3", "-1"},
    {"7", "-2", "5", "9", "-14", "-3", "1"},
    {"-2", "3", "1", "-5", "-6", "0", "-2"},
    {"5", "5", "10", "0", "25", "1", "0"},
    {"-5", "5", "0", "-10", "-25", "-1", "0"},
    {"1000", "7", "1007", "993", "7000", "142", "6"},
    {"4294967295", "65535", "4295032830", "4294901760", "281470681677825", "65537", "0"},
    {"261356259112037934968307298288", "582555681674", "261356259112037935550862979962", "261356259112037934385751616614", "152254573686779833144809539740075093174112", "448637387521513734", "317584187572"},
    {"676154522613", "180068997719632000126340041592", "180068997719632000802494564205", "-180068997719631999450185518979", "121754467190519160663463806509545324519896", "0", "676154522613"},
    {"-779592985602129313573350196399174537580291647645040225389836", "-631432548", "-779592985602129313573350196399174537580291647645040856822384", "-779592985602129313573350196399174537580291647645039593957288", "492260385301679826695111499408631203361045309655625949080398438782128", "1234641749259541358918593782085453310494047651856299", "-417969984"},
    {"-873007481931893090585295825474368218605349393893416406448705", "89353374", "-873007481931893090585295825474368218605349393893416317095331", "-873007481931893090585295825474368218605349393893416495802079", "-78006164037858685851083816794249950850757542793231752303147149680670", "-9770279988888758588850778320630267622634478177549472", "-31330177"},
    {"-1838823702012293763971736487430448848186126215453749746078565", "4907682182", "-1838823702012293763971736487430448848186126215453744838396383", "-1838823702012293763971736487430448848186126215453754653760747", "-9024362318205011650393804710961680776505474647185460673916797822628830", "-374682718607285267758957845129354557741026559297630", "-4560249905"},
    {"668390847163296122137855803372731675763005563", "539747512973753578229985272050783167054224004", "1208138360137049700367841075423514842817229567", "128643334189542543907870531321948508708781559", "360762297450809318724586590911559319534362850826153100703109233514036915805257937700134252", "1", "128643334189542543907870531321948508708781559"},
    {"-490303312860474115258156191695078770455619457456607161500465681940932798481718865780541629895146755600985481018568557165", "-9405296121309940206973723519609741110873", "-490303312860474115258156191695078770455619457456607161500465681940932798481718875185837751205086962574709000628309668038", "-490303312860474115258156191695078770455619457456607161500465681940932798481718856375245508585206548627261961408827446292", "4611447846712031320726321007377454345955676283889933941230998955573571298670268306936949358519563851213562898823470012991558837114657877745262711221095903555045", "52130555650403722153068278703764954600925033531835477556455355145251398193992399", "-3409948823379032714381792008697390302838"},
    {"5823132398311090332450989825973869229115651343611015015553805987708498423878469295158319263155025976960122909054051325543248025657199277374779371072272835704335418671555573056848556179336159588082484644651459252665759231869866906028338022024114498121808578702652202931158766038851191303133148953686128095150877", "-28407771083838500142761147219188367759526904970353740430163955381494853026702898827087614503210078225207604226399733610652374773700070545960112390247212766", "5823132398311090332450989825973869229115651343611015015553805987708498423878469295158319263155025976960122909054051325543248025657199277374779371072272835675927647587717072914087408960147791828555579674297718822501803850375013879325439194936499994911730353495047976531425155386476417603062602993573737847938111", "5823132398311090332450989825973869229115651343611015015553805987708498423878469295158319263155025976960122909054051325543248025657199277374779371072272835732743189755394073199609703398524527347609389615005199682829714613364719932731236849111729001331886803910256429330892376691225965003203694913798518342363643", "-165422212162104927331702996128902843884315995772951666268197690522889699926912349012408960251313076098042851504904267901172100090664072884104507057140667307738228496356853065341557195483176954779226737426581925018962912827736094137933329133044797446895258510525175846409488853839889556641422936125823774398833792918333339003369440195029795267300022921468736369185774757828735897196488060879689186718974247526953823740460956781821832730285293030174549298589490495782", "-204983783526189272929116838134803365051645297217470275635337401023931092700526635396364591441676440370725975872346067302255617760336311799864238342916013958", "14651536672246530918413995957841312134750865923099322141999072798649733227894585075122457231411321488227226638075098527864338595268855523229422191843363049"},
    {"979244867", "248256633", "1227501500", "730988234", "243104033563952811", "3", "234474968"},
    {"-3486319444", "144", "-3486319300", "-3486319588", "-502029999936", "-24210551", "-100"},
    {"-23207454990630649197", "-8964380465850055108", "-32171835456480704305", "-14243074524780594089", "208040456180103765350320412096265948276", "2", "-5278694058930538981"},
    {"-223954268557101173", "14", "-223954268557101159", "-223954268557101187", "-3135359759799416422", "-15996733468364369", "-7"},
};

// Runs each row through the binary operators, then through the compound ones on copies, so that a
// and b stay unchanged for the later checks.
TEST(BigIntTest, ArithmeticMatchesReferenceTable)
{
    for (const SArithmeticRow& row : kArithmetic)
    {
        SCOPED_TRACE(std::string(row.a) + " and " + row.b);
        BigInt a(row.a);
        BigInt b(row.b);
        EXPECT_EQ((a + b).ToString(), row.sum);
        EXPECT_EQ((a - b).ToString(), row.difference);
        EXPECT_EQ((a * b).ToString(), row.product);
        // The factors are swapped to check that the product does not depend on which operand is
        // longer or negative.
        EXPECT_EQ((b * a).ToString(), row.product);
        BigInt c(a);
        c += b;
        EXPECT_EQ(c.ToString(), row.sum);
        // Subtracting b again must restore a exactly, sign included; the multiplication below
        // relies on c being a once more.
        c -= b;
        EXPECT_EQ(c, a);
        c *= b;
        EXPECT_EQ(c.ToString(), row.product);
        // Rows with a zero divisor stop here, since dividing by zero ends the process; the death
        // tests below cover that.
        if (!row.quotient)
            continue;
        EXPECT_EQ((a / b).ToString(), row.quotient);
        EXPECT_EQ((a % b).ToString(), row.remainder);
        BigInt d(a);
        d /= b;
        EXPECT_EQ(d.ToString(), row.quotient);
        BigInt m(a);
        m %= b;
        EXPECT_EQ(m.ToString(), row.remainder);
        // divide() works on the magnitudes.
        BigInt q;
        BigInt r;
        BigInt::divide(a, b, q, r);
        // The table holds signed results, so they are compared without their sign: for -7 and 2,
        // divide() gives 3 and 1 where the operators give -3 and -1.
        EXPECT_EQ(q, BigInt(row.quotient).Abs());
        EXPECT_EQ(r, BigInt(row.remainder).Abs());
    }
}

// Covers the carry from 999 to 1000 and the borrow back, where the number of digits changes, and
// the crossing of zero in both directions. The postfix forms must return the value from before the
// step.
TEST(BigIntTest, IncrementAndDecrementCarryAcrossDigitsAndSign)
{
    BigInt v("999");
    EXPECT_EQ((v++).ToString(), "999");
    EXPECT_EQ(v.ToString(), "1000");
    EXPECT_EQ((--v).ToString(), "999");
    BigInt z("0");
    --z;
    EXPECT_EQ(z.ToString(), "-1");
    ++z;
    EXPECT_EQ(z.ToString(), "0");
    // Coming up from -1 must clear the sign, because a negative zero would differ from an ordinary
    // zero.
    EXPECT_FALSE(z.IsNegative());
    EXPECT_EQ((z--).ToString(), "0");
    EXPECT_EQ(z.ToString(), "-1");
}

TEST(BigIntTest, LongDividendByShortDivisor)
{
    // The loop adds ten digits at a time and stops at 1030; the resize then cuts the text to
    // exactly 1023 digits.
    std::string text;
    while (text.size() < 1023)
        text += "9182736450";
    text.resize(1023);
    BigInt a(text);
    BigInt b("97");
    BigInt q;
    BigInt r;
    BigInt::divide(a, b, q, r);
    // python3: int(text) % 97
    EXPECT_EQ(r.ToString(), "81");
    // This identity checks the quotient without a stored expected value. It holds for the
    // magnitudes from divide() because both operands are positive.
    EXPECT_EQ(q * b + r, a);
    // Negating the divisor flips only the quotient, while negating the dividend flips the
    // remainder, as truncating division requires.
    EXPECT_EQ(a / -b, -q);
    EXPECT_EQ((-a) % b, -r);
}

// The exponent is a built-in integer so that one row can feed both the unsigned long and the
// BigInt overloads.
struct SPowerRow
{
    const char* base;
    unsigned long n;
    const char* power;
};

// Includes the edge cases of exponent zero, where even 0 ^ 0 gives 1, and a negative base, whose
// sign survives an odd exponent (-243) but not an even one (81).
const SPowerRow kPowers[] = {
    {"2", 10, "1024"},
    {"0", 0, "1"},
    {"-3", 0, "1"},
    {"7", 1, "7"},
    {"-3", 5, "-243"},
    {"-3", 4, "81"},
    {"12345678901234567890", 7, "43712418992687254283642082895195105885392125535989504869128588251535476185264260945494363846823211566041055188105106868819264290000000"},
    {"99", 33, "717730532598275105894510914059816191752829524684539601273450723299"},
    {"2", 300, "2037035976334486086268445688409378161051468393665936250636140449354381299763336706183397376"},
};

TEST(BigIntTest, PowersMatchReferenceTable)
{
    for (const SPowerRow& row : kPowers)
    {
        SCOPED_TRACE(std::string(row.base) + " ^ " + std::to_string(row.n));
        BigInt base(row.base);
        EXPECT_EQ(base.GetPower(row.n).ToString(), row.power);
        EXPECT_EQ(base.GetPower(BigInt(row.n)).ToString(), row.power);
        // SetPower() replaces the object's own value, so each call works on a fresh copy and base
        // stays valid for the next one.
        BigInt set(base);
        set.SetPower(row.n);
        EXPECT_EQ(set.ToString(), row.power);
        BigInt setBig(base);
        setBig.SetPower(BigInt(row.n));
        EXPECT_EQ(setBig.ToString(), row.power);
    }
}

// Holds base, exponent and modulus as text, with the expected residue in the range from 0 to m -
// 1.
struct SPowerModRow
{
    const char* base;
    const char* e;
    const char* m;
    const char* result;
};

// In the first row 3 ^ 4 = 81 = 11 * 7 + 4, which gives 4. With modulus 1 the result is 0 even for
// exponent 0, so the usual answer of 1 must still be reduced. Every modulus here is coprime to
// ten, because each row also goes through SetMont10PowerMod(), which refuses others; a new row
// must keep to this.
const SPowerModRow kPowerMods[] = {
    {"3", "4", "7", "4"},
    {"2", "0", "13", "1"},
    {"123456789", "987654321", "1000000007", "652541198"},
    {"3989840222822365746147723108190908046571", "747119607646675486058652267777", "74808178269370843463592396424744097", "55264622628634387897814145755368554"},
    {"96415726081558522997236016925622273350167880474431", "48339876389818485817", "186068221803100992473289683900265688112263", "9988268653923421242016037063966382480633"},
    {"5", "3", "1", "0"},
    {"27", "0", "1", "0"},
};

TEST(BigIntTest, ModularPowersMatchReferenceTable)
{
    for (const SPowerModRow& row : kPowerMods)
    {
        SCOPED_TRACE(std::string(row.base) + " ^ " + row.e + " mod " + row.m);
        BigInt base(row.base);
        BigInt e(row.e);
        BigInt m(row.m);
        EXPECT_EQ(base.GetPowerMod(e, m).ToString(), row.result);
        BigInt set(base);
        set.SetPowerMod(e, m);
        EXPECT_EQ(set.ToString(), row.result);
        BigInt mont(base);
        // An assertion rather than an expectation, because a refusal leaves the base in mont and
        // the comparison after it would mean nothing.
        ASSERT_TRUE(mont.SetMont10PowerMod(e, m));
        EXPECT_EQ(mont.ToString(), row.result);
    }
}

// Montgomery arithmetic with a power of ten as R needs the modulus to have an inverse modulo R, so
// it must share neither 2 nor 5 with ten. 14 fails through 2, 25 through 5, and 0 because its
// greatest common divisor with ten is 10.
TEST(BigIntTest, MontgomeryRefusesModulusSharingFactorWithTen)
{
    for (const char* modulus : {"10", "14", "25", "1000", "0"})
    {
        BigInt v("3");
        EXPECT_FALSE(v.SetMont10PowerMod(BigInt("4"), BigInt(modulus))) << modulus;
        // A refusal leaves the object as it was, so a caller can still compute the power another
        // way. Even modulus 0 gives false here, whereas GetPowerMod() ends the process.
        EXPECT_EQ(v.ToString(), "3");
    }
}

// Only the gcd is compared with a table. The coefficients are checked through the identity,
// because they are not unique: for 240 and 46 both (-9, 47) and (14, -73) give 2.
TEST(BigIntTest, ExtendedEuclidSatisfiesBezout)
{
    // gcd values from python3 math.gcd.
    struct
    {
        const char* a;
        const char* b;
        const char* g;
    } rows[] = {
        {"240", "46", "2"},
        {"65537", "3120", "1"},
        {"1000000000000", "1", "1"},
        {"17", "0", "17"},
        {"123456789012345678901234567890", "987654321098765432109876543210", "9000000000900000000090"},
    };
    for (const auto& row : rows)
    {
        BigInt a(row.a);
        BigInt b(row.b);
        BigInt g;
        BigInt x;
        BigInt y;
        BigInt::extendedEuclideanAlgorithm(a, b, g, x, y);
        EXPECT_EQ(g.ToString(), row.g) << row.a << " " << row.b;
        // One of the coefficients is usually negative, so this also exercises signed
        // multiplication and addition.
        EXPECT_EQ(a * x + b * y, g) << row.a << " " << row.b;
    }
}

TEST(BigIntTest, MontgomeryReductionDividesByR)
{
    // n = 7, k = 1, R = 10, n' = 7 (7 * 7 = 49 = -1 mod 10): REDC(T) = T * 10^-1 mod 7.
    for (unsigned long t = 0; t < 70; ++t)
    {
        BigInt reduced = BigInt::montReduction(BigInt(t), BigInt(7UL), BigInt(7UL), 1);
        // Multiplying by R undoes the reduction modulo n. For t = 1 the result is 5, since (1 + 7
        // * 7) / 10 = 5, and 5 * 10 = 50 leaves 1 modulo 7.
        EXPECT_EQ((reduced * BigInt(10UL)) % BigInt(7UL), BigInt(t) % BigInt(7UL)) << t;
        EXPECT_LT(reduced, BigInt(7UL));
    }
}

// Pairs an accepted spelling with the canonical text that ToString() must return for it.
struct STextRow
{
    const char* text;
    const char* value;
};

TEST(BigIntTest, TextForms)
{
    // Leading zeros and a plus sign are dropped, zero loses its sign, and a sign without digits
    // reads as zero.
    const STextRow rows[] = {
        {"0", "0"}, {"-0", "0"}, {"+000", "0"}, {"000", "0"}, {"-", "0"}, {"+", "0"},
        {"0012", "12"}, {"-0012", "-12"}, {"+7", "7"}, {"4294967296", "4294967296"},
    };
    for (const STextRow& row : rows)
    {
        BigInt v(row.text);
        EXPECT_EQ(v.ToString(), row.value) << row.text;
        EXPECT_EQ(static_cast<std::string>(v), row.value);
        EXPECT_EQ(BigInt(std::string(row.text)).ToString(), row.value);
        // Starts from a value that no row expects, so a FromString() that reported success without
        // storing anything would be noticed.
        BigInt parsed("55");
        EXPECT_TRUE(BigInt::FromString(row.text, std::strlen(row.text), parsed)) << row.text;
        EXPECT_EQ(parsed.ToString(), row.value);
        if (std::string(row.value) == "0")
        {
            // Checked apart from the text, because a zero could print correctly and still carry a
            // negative flag.
            EXPECT_FALSE(v.IsNegative());
        }
    }
    EXPECT_EQ(BigInt(4294967295UL).ToString(), "4294967295");
    EXPECT_EQ(BigInt(0UL).ToString(), "0");
    EXPECT_EQ(BigInt().ToString(), "0");
    // The constants are fixed to 32 bits, even where unsigned long is wider. The second is the
    // root rounded down: 65535 squared still fits, but 65536 squared is 4294967296, one more than
    // the maximum.
    EXPECT_EQ(ULongMax.ToString(), "4294967295");
    EXPECT_EQ(SqrtULongMax.ToString(), "65535");
    EXPECT_EQ(BigIntZero.ToString(), "0");
    EXPECT_EQ(BigIntOne.ToString(), "1");
}

// Unlike the constructors, which end the process on bad text, FromString() reports false and must
// leave the target untouched.
TEST(BigIntTest, MalformedPeerTextIsRefusedWithoutChangingTheValue)
{
    // The Arabic digit checks that only ASCII digits count. The literal with the zero byte is
    // split because "\03" would be read as a single octal escape, and its explicit length of 4
    // keeps the byte and the 3 after it. The last row hides its only bad character behind 200000
    // valid digits, so the whole text must be checked before the value changes.
    const std::string rows[] = {
        "", "12a", "1 2", " 1", "1 ", "+-1", "--1", "1-", "0x10", "1.5", "١", std::string("12\0" "3", 4),
        std::string(1, '\xff'), std::string(200000, '7') + "!",
    };
    for (const std::string& text : rows)
    {
        BigInt value("-42");
        // Only the start of the text goes into the failure message, which would otherwise print
        // the 200001-character row in full.
        EXPECT_FALSE(BigInt::FromString(text.data(), text.size(), value)) << text.substr(0, 20);
        EXPECT_EQ(value.ToString(), "-42");
    }
    BigInt value("1");
    // A null pointer with length zero counts as empty text and is refused like it.
    EXPECT_FALSE(BigInt::FromString(nullptr, 0, value));
    EXPECT_EQ(value.ToString(), "1");
    // Only the given length is read.
    EXPECT_TRUE(BigInt::FromString("123 456", 3, value));
    EXPECT_EQ(value.ToString(), "123");
    // A long peer number is accepted and kept exactly.
    std::string longText(131000, '8');
    ASSERT_TRUE(BigInt::FromString(longText.data(), longText.size(), value));
    EXPECT_EQ(value.ToString(), longText);
}

TEST(BigIntTest, ComparisonOrdersBySignLengthAndDigits)
{
    // Each row lists values in ascending order.
    const std::vector<const char*> ascending = {"-1000", "-100", "-99", "-5", "-1", "0", "1", "5", "99", "100", "1000"};
    // Compares every ordered pair, including each value with itself. The list is strictly
    // ascending, so comparing the two indexes gives the expected answer for all six operators. The
    // pair -100 and -99 matters because among negatives the number with more digits is the smaller
    // one.
    for (size_t i = 0; i < ascending.size(); ++i)
    {
        for (size_t j = 0; j < ascending.size(); ++j)
        {
            BigInt a(ascending[i]);
            BigInt b(ascending[j]);
            SCOPED_TRACE(std::string(ascending[i]) + " vs " + ascending[j]);
            EXPECT_EQ(a < b, i < j);
            EXPECT_EQ(a <= b, i <= j);
            EXPECT_EQ(a > b, i > j);
            EXPECT_EQ(a >= b, i >= j);
            EXPECT_EQ(a == b, i == j);
            EXPECT_EQ(a != b, i != j);
        }
    }
}

TEST(BigIntTest, DigitsShiftsAndSigns)
{
    BigInt v("345");
    // Digit 0 is the least significant one, so index 2 of 345 is the 3.
    EXPECT_EQ(v.GetDigit(0), 5);
    EXPECT_EQ(v.GetDigit(2), 3);
    // Clearing the top digit turns 345 into 045, and the leading zero must go so that the length
    // stays true.
    v.SetDigit(2, 0);
    EXPECT_EQ(v.ToString(), "45");
    // Shifts count decimal places: three to the left multiplies by 1000, and four to the right
    // drops the last four digits, taking 45000 to 4.
    v.shiftLeft(3);
    EXPECT_EQ(v.ToString(), "45000");
    v.shiftRight(4);
    EXPECT_EQ(v.ToString(), "4");
    BigInt w("345");
    // Two is the largest right shift that 345 allows; shifting by all three digits ends the
    // process.
    w.shiftRight(2);
    EXPECT_EQ(w.ToString(), "3");
    BigInt zero;
    // Zero must stay a single digit here, as appending zeros to it would leave leading zeros.
    zero.shiftLeft(3);
    EXPECT_EQ(zero.ToString(), "0");
    BigInt n("-120");
    n.shiftRight(1);
    EXPECT_EQ(n.ToString(), "-12");
    EXPECT_EQ((-BigInt("7")).ToString(), "-7");
    EXPECT_EQ((-BigInt("-7")).ToString(), "7");
    EXPECT_EQ((-BigInt("0")).ToString(), "0");
    EXPECT_EQ(BigInt("-7").Abs().ToString(), "7");
}

TEST(BigIntTest, ValuesSurviveMovesBetweenSlotsAndHeap)
{
    // Moves values between inline and larger storage through shifting, multiplying, assigning and
    // copying, and checks that no digits are lost on the way.
    BigInt v(std::string(500, '3'));
    BigInt copy(v);
    v.shiftLeft(100);  // 600 digits: leaves the inline slot
    EXPECT_EQ(v.ToString(), std::string(500, '3') + std::string(100, '0'));
    BigInt big = v * v;
    // v is just under a third of 10 ^ 600, so its square is just over a ninth of 10 ^ 1200, which
    // has 1200 digits.
    EXPECT_EQ(big.GetLength(), 1200u);
    v = BigInt("123");  // back to an inline slot
    EXPECT_EQ(v.ToString(), "123");
    v = big;
    EXPECT_EQ(v, big);
    // Self-assignment must not release or overwrite the digits before they are read.
    v = v;
    EXPECT_EQ(v, big);
    // The copy was taken before v was shifted and reassigned, so it must still hold the first
    // value, which shows that the two share no digits.
    EXPECT_EQ(copy.ToString(), std::string(500, '3'));
    // Growing in place through the other slot keeps the digits.
    BigInt grow("9");
    // Each factor is just below 10 ^ 11, so forty of them take 9 to just below 9 * 10 ^ 440, which
    // has 441 digits. The shift by 60 then makes 501 digits ending in zeros, hence the remainder 0
    // modulo 10.
    for (int i = 0; i < 40; ++i)
        grow = grow * BigInt("99999999999");
    EXPECT_EQ(grow.GetLength(), 441u);
    grow.shiftLeft(60);
    EXPECT_EQ(grow.GetLength(), 501u);
    EXPECT_EQ(grow % BigInt("10"), BigIntZero);
}

TEST(BigIntTest, KaratsubaAgreesWithSchoolbookProduct)
{
    // The fixed seed makes the digits the same on every run, so a failure can be repeated. The
    // unsigned arithmetic wraps by definition.
    unsigned seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // Uses the upper bits, because the low bits of such a generator repeat after short
        // periods.
        return static_cast<unsigned char>((seed >> 16) % 10);
    };
    // The sizes include odd ones and ones that are not powers of two, so the halves of a split are
    // not always equal.
    for (std::uint32_t n : {1u, 4u, 5u, 6u, 9u, 17u, 64u, 101u})
    {
        std::vector<unsigned char> a(n), b(n);
        for (std::uint32_t i = 0; i < n; ++i)
        {
            a[i] = next();
            b[i] = next();
        }
        // Top digits of 9 make the product fill all 2 * n places: for n = 5 it is at least 90000 *
        // 90000 = 8100000000, ten digits.
        if (n > 4)
            a[n - 1] = b[n - 1] = 9;
        std::vector<unsigned char> expected(2 * n);
        BigInt::longMultiply(a.data(), n, b.data(), n, expected.data());
        // Only the first 2 * n cells are the result; the rest is room for working. The fill value
        // is no decimal digit, so a result cell that was never written fails the comparison.
        std::vector<unsigned char> product(10 * n + 64, 0xEE);
        BigInt::karatsubaMultiply(a.data(), b.data(), n, product.data());
        EXPECT_EQ(std::vector<unsigned char>(product.begin(), product.begin() + 2 * n), expected) << n;
    }
}

// Tests the static helpers on raw arrays that hold one decimal digit per byte, least significant
// first.
TEST(BigIntTest, DigitArrayHelpers)
{
    unsigned char digits[12];
    EXPECT_EQ(BigInt::int2uchar(4294967295UL, digits, 12), 10u);
    // Reading nine of the ten digits leaves out the most significant one, the leading 4, so
    // 4294967295 becomes 294967295.
    EXPECT_EQ(BigInt::toInt(digits, 9), 294967295u);
    EXPECT_EQ(digits[10], 0);
    unsigned char text[] = {'1', '2', '3'};
    EXPECT_TRUE(BigInt::allCharsAreDigits("0123456789", 10));
    // The slash is the character just before '0' in ASCII, so it tests the lower edge of the digit
    // range.
    EXPECT_FALSE(BigInt::allCharsAreDigits("12/", 3));
    // Converts in place from characters to digit values without reversing them; the first cell is
    // the lowest place, so 1, 2, 3 reads as 321.
    BigInt::char2uchar(text, 3);
    EXPECT_EQ(BigInt::toInt(text, 3), 321u);
    const unsigned char a[] = {9, 9, 9};
    const unsigned char b[] = {1};
    unsigned char sum[5];
    // 999 + 1 carries out of the three digits. The carry comes back as the return value and is not
    // stored, so all five cells of the sum are zero.
    EXPECT_EQ(BigInt::add(a, 3, b, 1, sum, 5, true), 1);
    EXPECT_EQ(BigInt::toInt(sum, 5), 0u);
    // The flags mark the operands as negative. Result 2 means the first is greater, 1 that it is
    // smaller and 0 that both are equal, so 999 against 1 gives 2, and -999 against -1 gives 1.
    EXPECT_EQ(BigInt::compareNumbers(a, 3, b, 1, true, true), 1);
    EXPECT_EQ(BigInt::compareNumbers(a, 3, b, 1, false, false), 2);
    EXPECT_EQ(BigInt::compareNumbers(a, 3, a, 3, false, false), 0);
    // Lowest digit first, this is 50100. Subtracting 1 has to borrow across two zeros from the 1,
    // leaving 9, 9, 0, 0, 5. The third argument is the end of x, which bounds how far the borrow
    // may travel.
    unsigned char x[] = {0, 0, 1, 0, 5};
    const unsigned char y[] = {1, 0};
    BigInt::quickSub(x, y, x + 5, 1);  // 50100 - 1
    EXPECT_EQ(BigInt::toInt(x, 5), 50099u);
    unsigned char p[] = {9, 9};
    // Adding 1 to 9 over one digit overflows it, and the carry is returned to the caller.
    EXPECT_EQ(BigInt::quickAdd(p, y, 1), 1);
}

// Misuse by the program ends the process through the fatal report with a fixed text.
struct SFatalRow
{
    const char* name;
    std::function<void()> action;
    const char* text;
};

// The parameter is an index into kFatal. GoogleTest runs suites whose names end in DeathTest
// before the others, which keeps their child processes clear of threads that other tests start.
class BigIntDeathTest : public ::testing::TestWithParam<int>
{
};

// A divisor written as -0 counts as zero too. The remainder operator reports its own number, 12,
// while division, divide() and the modular power with a zero modulus share 11.
const SFatalRow kFatal[] = {
    {"DivideByZero", [] { BigInt("5") / BigInt("0"); }, "Error BIGINT11: Attempt to divide by zero\\."},
    {"RemainderByZero", [] { BigInt("5") % BigInt("-0"); }, "Error BIGINT12: Attempt to divide by zero\\."},
    {"DivideHelperByZero",
     [] {
         BigInt q, r;
         // Called directly, so the check for zero must sit in the helper's own path too and not
         // only in the operators.
         BigInt::divide(BigInt("5"), BigInt(), q, r);
     },
     "Error BIGINT11: Attempt to divide by zero\\."},
    {"PowerModByZero", [] { BigInt("5").GetPowerMod(BigInt("3"), BigInt()); },
     "Error BIGINT11: Attempt to divide by zero\\."},
    {"EmptyText", [] { BigInt(""); }, "Error BIGINT03: Input string empty\\."},
    {"NotDigits", [] { BigInt("12a"); }, "Error BIGINT04: Input string contains characters other than digits\\."},
    {"Blank", [] { BigInt(std::string("1 2")); }, "Error BIGINT04: Input string contains characters other than digits\\."},
    {"ShiftRight", [] { BigInt("345").shiftRight(3); }, "Error BIGINT00: Overflow on shift right\\."},
    {"GetDigit", [] { BigInt("345").GetDigit(3); }, "Error BIGINT15: Index out of range\\."},
    {"SetDigitIndex", [] { BigInt("345").SetDigit(3, 1); }, "Error BIGINT15: Index out of range\\."},
    {"SetDigitValue", [] { BigInt("345").SetDigit(0, 10); }, "Error BIGINT16: Digit value out of range\\."},
    {"NegativePower", [] { BigInt("2").GetPower(BigInt("-1")); }, "Error BIGINT13: Negative exponents not supported!"},
    {"NegativePowerMod", [] { BigInt("2").SetPowerMod(BigInt("-1"), BigInt("7")); },
     "Error BIGINT14: Negative exponent not supported\\."},
    {"NegativeMontPowerMod", [] { BigInt("2").SetMont10PowerMod(BigInt("-1"), BigInt("7")); },
     "Error BIGINT14: Negative exponent not supported\\."},
};

TEST_P(BigIntDeathTest, MisuseTakesTheFatalPath)
{
    const SFatalRow& row = kFatal[GetParam()];
    // The statement runs in a child process, so the exit does not end the test program. The test
    // passes only if the child exits with code 1 and its output matches the text; an action that
    // simply returns is a failure.
    EXPECT_EXIT(
        {
            // The report goes to standard output; the death test reads standard error.
            dup2(STDERR_FILENO, STDOUT_FILENO);
            row.action();
        },
        ::testing::ExitedWithCode(1), row.text);
}

// The upper bound is exclusive and comes from the size of the table, so a new row is picked up
// without a change here. The lambda names each test after its row instead of its index.
INSTANTIATE_TEST_SUITE_P(Texts, BigIntDeathTest, ::testing::Range(0, static_cast<int>(sizeof(kFatal) / sizeof(kFatal[0]))),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(kFatal[info.param].name); });

}  // namespace
