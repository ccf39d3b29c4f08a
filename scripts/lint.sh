#!/usr/bin/env bash
# Static checks of the project's own code: clang-format (layout), clang-tidy
# (bugprone, performance, modernize; the Windows files parsed for a mingw-w64
# target) and cppcheck. Needs the native and win64 builds configured (for
# their compile_commands.json). Exits non-zero on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
sources=$(git ls-files '*.cpp' '*.h')
portable=$(git ls-files 'analysis/*.cpp' 'acquisition/*.cpp' 'app/*.cpp' 'testing/*.cpp' | grep -v -E '_win(_test)?\.cpp$')
windows=$(git ls-files '*_win.cpp' '*_win_test.cpp')

echo "--- clang-format"
# shellcheck disable=SC2086
clang-format --dry-run -Werror $sources || status=1

echo "--- clang-tidy (portable code, native build)"
# shellcheck disable=SC2086
printf '%s\n' $portable | xargs -P "$(nproc)" -n 4 clang-tidy -p build/native --quiet \
  2> >(grep -v -E '^[0-9]+ warnings? generated|^Suppressed|^Use -header-filter|^$' >&2) || status=1

echo "--- clang-tidy (Windows code, win64 build)"
mingw=/usr/lib/gcc/x86_64-w64-mingw32/$(ls /usr/lib/gcc/x86_64-w64-mingw32 | grep posix | head -1)
# shellcheck disable=SC2086
printf '%s\n' $windows | xargs -P "$(nproc)" -n 4 clang-tidy -p build/win64 --quiet \
  --extra-arg=--target=x86_64-w64-mingw32 \
  --extra-arg=-isystem"$mingw/include/c++" \
  --extra-arg=-isystem"$mingw/include/c++/x86_64-w64-mingw32" \
  --extra-arg=-isystem/usr/x86_64-w64-mingw32/include \
  2> >(grep -v -E '^[0-9]+ warnings? generated|^Suppressed|^Use -header-filter|^$' >&2) || status=1

echo "--- cppcheck"
cppcheck --enable=warning,performance,portability,style --std=c++20 --language=c++ \
  --error-exitcode=1 --inline-suppr --quiet --library=googletest --library=windows \
  -DACTIVATION_FIXTURE_DIR='"fixtures"' -I . analysis acquisition app testing || status=1

if [ $status -eq 0 ]; then
  echo "lint: clean"
else
  echo "lint: findings above"
fi
exit $status
