#!/bin/bash
# Writes N C sources (gen0.c .. gen<N-1>.c) into FOLDER for the benchmarks of
# large links: each file holds eight functions with string literals, a table
# and a constant; f<i>_0 calls f<i+1>_0 in the first half of the files, so
# that half of the program is reached from main (in gen0.c) and half is not.
# Usage: bench/gen_sources.sh N FOLDER
set -euo pipefail
n=${1:?number of files}
folder=${2:?folder}
mkdir -p "$folder"
for ((i = 0; i < n; i++)); do
  next=$(((i + 1) % n))
  {
    echo '#include <stdio.h>'
    echo '#include <string.h>'
    echo "int f${next}_0(int);"
    echo "static const char *const names$i[] = {\"alpha $i\", \"beta $i\", \"gamma $i\", \"delta $i\"};"
    echo "const int table$i[8] = {$i, 1, 2, 3, 5, 8, 13, 21};"
    echo "const double scale$i = $i.25;"
    echo "int counter$i;"
    for ((k = 7; k >= 1; k--)); do
      echo "int f${i}_$k(int x) {"
      echo "  if (x > $((k * 1000 + i))) printf(\"f${i}_$k %d %s\\n\", x, names$i[x & 3]);"
      if [ "$k" -lt 7 ]; then echo "  x += f${i}_$((k + 1))(x / 2);"; fi
      echo "  return x * $k + table$i[x & 7] + (int)strlen(names$i[(x + $k) & 3]);"
      echo "}"
    done
    echo "int f${i}_0(int x) {"
    echo "  counter$i += x;"
    if [ "$i" -lt $((n / 2)) ] && [ "$next" -ne 0 ]; then
      echo "  if (x > 0) x = f${next}_0(x - 1);"
    fi
    echo "  return x + f${i}_$((i % 3 + 1))(x) + (int)(scale$i * x);"
    echo "}"
    if [ "$i" -eq 0 ]; then
      echo "int main(int argc, char **argv) { (void)argv; printf(\"%d\\n\", f0_0(argc)); return 0; }"
    fi
  } > "$folder/gen$i.c"
done
