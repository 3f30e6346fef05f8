/* A small program with used and unused functions, string literals and
   constants, spread over several files, to show what sectrim removes. */
#ifndef SAMPLE_H
#define SAMPLE_H

int gcd(int a, int b);
int fib(int n);
int lcm(int a, int b);
int pow_mod(int base, int exp, int mod);

const char *weekday(int day);
const char *greeting(void);
const char *farewell(void);

extern const int primes[8];
extern const int unused_squares[8];
int table_sum(void);
int table_product(void);

#endif
