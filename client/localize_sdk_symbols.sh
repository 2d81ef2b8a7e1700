#!/bin/sh
# localize_sdk_symbols.sh LD NM CXXFILT OBJCOPY OUTPUT OBJECT...
#
# Links the SDK's objects into the one relocatable object OUTPUT in which only
# names in namespace ombrelin (with their vtables, type infos, thunks and
# guards) stay global; every other name it defines, the codec's network:: and
# crypto:: functions and the template and inline code it instantiated,
# becomes local to it. A program that links the SDK can then define any name
# outside ombrelin:: without a clash, and the SDK keeps using its own.
#
# Section groups are dissolved (--force-group-allocation): a local symbol
# left in a group could be discarded at the final link in favour of the
# program's own copy of that group, and the SDK would lose its definition.
set -eu

ld=$1
nm=$2
cxxfilt=$3
objcopy=$4
output=$5
shift 5

work="$output.d"
rm -rf "$work"
mkdir -p "$work"
"$ld" -r --force-group-allocation -o "$work/all.o" "$@"
"$nm" -g --defined-only -p "$work/all.o" | awk '{ print $NF }' > "$work/names"
"$cxxfilt" < "$work/names" > "$work/demangled"
# One mangled name, then its demangled form; keep the mangled name of each
# whose demangled form, past its kind, starts with ombrelin::.
paste -d '\n' "$work/names" "$work/demangled" | awk '
  NR % 2 == 1 { name = $0; next }
  {
    entity = $0
    sub(/^((non-)?virtual thunk to |covariant return thunk to |vtable for |construction vtable for |VTT for |typeinfo for |typeinfo name for |guard variable for )/, "", entity)
    if (index(entity, "ombrelin::") == 1) print name
  }' > "$work/keep"
"$objcopy" --keep-global-symbols="$work/keep" "$work/all.o" "$output"
rm -rf "$work"
