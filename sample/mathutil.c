#include "sample.h"

/* Only gcd reaches this helper; it loops on purpose. */
static int remainder_loop(int a, int b) {
  while (a >= b) a -= b;
  return a;
}

int gcd(int a, int b) {
  while (b != 0) {
    int r = remainder_loop(a, b);
    a = b;
    b = r;
  }
  return a;
}

int fib(int n) {
  int a = 0, b = 1;
  for (int i = 0; i < n; i++) {
    int t = a + b;
    a = b;
    b = t;
  }
  return a;
}

/* Nothing calls these two. */
int lcm(int a, int b) { return a / gcd(a, b) * b; }

int pow_mod(int base, int exp, int mod) {
  int result = 1;
  for (int i = 0; i < exp; i++) result = result * base % mod;
  return result;
}
