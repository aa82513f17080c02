#!/usr/bin/env bash
# Recomputes with PARI/GP (package pari-gp) the group order of the recordings' signature
# curve y^2 + xy = x^3 + 161 over GF(2^255) = GF(2^15)[t] / (t^17 + t^3 + 1), GF(2^15) built
# with x^15 + x + 1, and checks the program's constants in pegwit/ec_crypt.cpp: the order n
# of the base point (a 241-bit prime, #E = 32460 n) and the base point G (on the curve,
# n G = 0). The count over GF(2^15) is lifted to GF((2^15)^17) with the Frobenius trace
# recurrence and, independently, counted over GF(2^255) itself.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SOURCE="$ROOT/pegwit/ec_crypt.cpp"
command -v gp >/dev/null || { echo "gp (package pari-gp) is missing" >&2; exit 2; }

# The coefficient words of an array of the source, as a GP vector.
words() {
  sed -n "/$1\[[^]]*\] = {/,/};/p" "$SOURCE" | grep -o '0x[0-9a-fA-F]\{4\}' | tr '\n' ',' | sed 's/,$//'
}
ORDER=$(words ORDER_DIGITS)
BASE_X=$(words BASE_X)
BASE_Y=$(words BASE_Y)

gp -q -f <<EOF_GP
g = ffgen(Mod(1, 2) * (x^15 + x + 1), 'g);
c15(v) = subst(Pol(binary(v)), 'x, g);
n = 0; d = [$ORDER]; for (i = 1, #d, n += d[i] * 2^(16 * (i - 1)));
q = 2^15;
N1 = ellcard(ellinit([1, 0, 0, 0, c15(161)], g));
a = q + 1 - N1; s0 = 2; s1 = a;
for (k = 2, 17, s2 = a * s1 - q * s0; s0 = s1; s1 = s2);
N = q^17 + 1 - s1;
T = ffextend(g, 't^17 + 't^3 + 1, 't); r = T[1]; m = T[2];
emb(v) = ffmap(m, c15(v));
E = ellinit([1, 0, 0, 0, emb(161)], r);
element(w) = sum(i = 1, 17, emb(w[i]) * r^(i - 1));
G = [element([$BASE_X]), element([$BASE_Y])];
ok = 1;
check(name, value) = if (!value, print("FAILED: ", name); ok = 0, print("ok: ", name));
print("#E(GF(2^15)) = ", N1, ", #E(GF(2^255)) = ", N);
print("n = ", Strprintf("%x", n), " (", #binary(n), " bits)");
check("lifted count = 32460 n", N == 32460 * n);
check("count over GF(2^255) = lifted count", ellcard(E) == N);
check("n is prime", isprime(n));
check("n has 241 bits", #binary(n) == 241);
check("n = 0x1026dd85081b82314691ced9bbec30547840e4bf72d8b5e0d258442bbcd31", n == 0x1026dd85081b82314691ced9bbec30547840e4bf72d8b5e0d258442bbcd31);
check("G is on the curve", ellisoncurve(E, G));
check("G is not the point at infinity", G != [0]);
check("n G = 0", ellmul(E, G, n) == [0]);
if (!ok, quit(1));
quit(0);
EOF_GP
