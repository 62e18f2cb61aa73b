# Writes the keysym tables of the VNC server's keyboard input from X11's own
# data, run at build time (cmake -P) so that both builds, Linux and the
# Windows cross build, make them the same way on this machine:
#
#   cmake -DKEYSYMDEF=.../keysymdef.h -DCOMPOSE=.../Compose -DOUT=... -P keysym_tables.cmake
#
# - Legacy keysyms (0x100 to 0xFFFFFF, below the Unicode keysyms) with their
#   character: the ones keysymdef.h marks as one-to-one ("/* U+XXXX NAME */").
#   Those it puts in parentheses ("/*(U+XXXX NAME)*/") correspond only
#   loosely or in no clear way, and the file calls them deprecated: they are
#   left out, so that such a keysym types nothing rather than a guess.
# - Dead keys and their compositions: the Compose file's two-key sequences
#   <dead_X> <Y> : "Z" whose second key and result are single characters.
#   A dead key's accent alone is the result of the dead key pressed twice
#   (<dead_acute> <dead_acute> gives the acute accent), or of the dead key
#   and space where no such line exists; that accent is also what the dead
#   key and space give, as on a keyboard with dead keys, where the Compose
#   file's US-international lines give an apostrophe or a quotation mark.
#
# Output: a C++ fragment with three sorted arrays of the entry types that
# its includer defines (VncKeysymChar, VncDeadKey, VncComposition).

foreach(v KEYSYMDEF COMPOSE OUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "keysym_tables.cmake: ${v} is not set")
  endif()
endforeach()

# Hex digits (no prefix, any case) as 8 lower-case digits, so that sorting
# the texts sorts the numbers.
function(hex8 out digits)
  string(TOLOWER "${digits}" d)
  string(REGEX REPLACE "^0+" "" d "${d}")
  string(LENGTH "${d}" n)
  while(n LESS 8)
    string(PREPEND d "0")
    math(EXPR n "${n} + 1")
  endwhile()
  set(${out} "${d}" PARENT_SCOPE)
endfunction()

# ------------------------------------------------------------ keysymdef.h
file(READ "${KEYSYMDEF}" defs)
# List separators and brackets in comments must not split or join entries.
string(REGEX REPLACE "[][;\\\\]" " " defs "${defs}")
string(REGEX MATCHALL "\n#define XK_[A-Za-z0-9_]+[ \t]+0x[0-9a-fA-F]+[ \t]*(/\\* U\\+[0-9A-Fa-f]+)?" lines "\n${defs}")
set(legacy "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "XK_([A-Za-z0-9_]+)[ \t]+0x([0-9a-fA-F]+)" _ "${line}")
  set(name "${CMAKE_MATCH_1}")
  hex8(value "${CMAKE_MATCH_2}")
  if(NOT DEFINED KS_${name})
    set(KS_${name} "${value}")
  endif()
  if(line MATCHES "U\\+([0-9A-Fa-f]+)$")
    hex8(ucs "${CMAKE_MATCH_1}")
    # Latin-1 keysyms are their own characters and Unicode keysyms carry
    # theirs; the table holds the rest. A value named twice keeps its first
    # name's character, which the file calls the preferred one.
    if(value STRGREATER_EQUAL "00000100" AND value STRLESS "01000000" AND NOT DEFINED CH_${value})
      set(CH_${value} "${ucs}")
      list(APPEND legacy "${value}")
    endif()
  endif()
endforeach()
list(LENGTH legacy legacy_count)
if(legacy_count LESS 500 OR NOT DEFINED KS_EuroSign OR NOT DEFINED KS_dead_acute)
  message(FATAL_ERROR "keysym_tables.cmake: ${KEYSYMDEF} does not look like X11's keysymdef.h")
endif()

# The keysym a Compose file name stands for, as 8 hex digits; "" for none.
function(name_keysym out name)
  if(DEFINED KS_${name})
    set(${out} "${KS_${name}}" PARENT_SCOPE)
  elseif(name MATCHES "^U([0-9A-Fa-f]+)$")
    math(EXPR v "0x${CMAKE_MATCH_1} + 0x01000000" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${v}" 2 -1 v)
    hex8(v "${v}")
    set(${out} "${v}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# The character a keysym (8 hex digits) types, as 8 hex digits; "" for none.
function(keysym_char out ks)
  set(c "")
  if((ks STRGREATER_EQUAL "00000020" AND ks STRLESS_EQUAL "0000007e") OR
     (ks STRGREATER_EQUAL "000000a0" AND ks STRLESS_EQUAL "000000ff"))
    set(c "${ks}")
  elseif(ks STRGREATER_EQUAL "01000000" AND ks STRLESS_EQUAL "0110ffff")
    string(SUBSTRING "${ks}" 2 -1 c)
    hex8(c "${c}")
  elseif(DEFINED CH_${ks})
    set(c "${CH_${ks}}")
  endif()
  set(${out} "${c}" PARENT_SCOPE)
endfunction()

# ------------------------------------------------------------ Compose
file(READ "${COMPOSE}" compose)
# The quoted results go (the keysym name after each is used instead), and
# with them any character that would upset the list.
string(REGEX REPLACE "\"([^\"\\\\]|\\\\.)*\"" " " compose "${compose}")
string(REGEX REPLACE "[][;\\\\]" " " compose "${compose}")
string(REGEX MATCHALL "\n<dead_[A-Za-z0-9_]+>[ \t]+<[A-Za-z0-9_]+>[ \t]*:[ \t]*[A-Za-z0-9_]+" seqs "\n${compose}")
set(dead_keys "")
set(pairs "")
foreach(seq IN LISTS seqs)
  string(REGEX MATCH "<(dead_[A-Za-z0-9_]+)>[ \t]+<([A-Za-z0-9_]+)>[ \t]*:[ \t]*([A-Za-z0-9_]+)" _ "${seq}")
  set(dead_name "${CMAKE_MATCH_1}")
  set(second_name "${CMAKE_MATCH_2}")
  set(result_name "${CMAKE_MATCH_3}")
  name_keysym(dead "${dead_name}")
  name_keysym(result_ks "${result_name}")
  if(dead STREQUAL "" OR result_ks STREQUAL "")
    continue()
  endif()
  keysym_char(result "${result_ks}")
  if(result STREQUAL "")
    continue()
  endif()
  if(NOT DEFINED DEAD_${dead})
    set(DEAD_${dead} "")
    list(APPEND dead_keys "${dead}")
  endif()
  if(second_name STREQUAL dead_name)
    set(DOUBLE_${dead} "${result}")
    continue()
  endif()
  if(second_name STREQUAL "space")
    set(SPACE_${dead} "${result}")
    continue()
  endif()
  name_keysym(second_ks "${second_name}")
  if(second_ks STREQUAL "")
    continue()
  endif()
  keysym_char(second "${second_ks}")
  # Second keys that are no characters (keypad keys, other dead keys) end a
  # pending accent instead of composing with it.
  if(second STREQUAL "" OR DEFINED PAIR_${dead}${second})
    continue()
  endif()
  set(PAIR_${dead}${second} "${result}")
  list(APPEND pairs "${dead}${second}")
endforeach()

set(dead_entries "")
foreach(dead IN LISTS dead_keys)
  set(accent "00000000")
  if(DEFINED DOUBLE_${dead})
    set(accent "${DOUBLE_${dead}}")
  elseif(DEFINED SPACE_${dead})
    set(accent "${SPACE_${dead}}")
  endif()
  list(APPEND dead_entries "${dead}${accent}")
  # Space gives the accent alone.
  if(NOT accent STREQUAL "00000000" AND NOT DEFINED PAIR_${dead}00000020)
    set(PAIR_${dead}00000020 "${accent}")
    list(APPEND pairs "${dead}00000020")
  endif()
endforeach()
list(LENGTH pairs pair_count)
if(pair_count LESS 300 OR NOT DEFINED DEAD_${KS_dead_acute})
  message(FATAL_ERROR "keysym_tables.cmake: ${COMPOSE} has too few dead-key sequences")
endif()

# ------------------------------------------------------------ output
# Each entry is its fields' 8 hex digits one after the other, the first
# ones its key: sorting the texts sorts the table.
set(chars "")
foreach(ks IN LISTS legacy)
  list(APPEND chars "${ks}${CH_${ks}}")
endforeach()
set(compositions "")
foreach(p IN LISTS pairs)
  list(APPEND compositions "${p}${PAIR_${p}}")
endforeach()

# One C array of the entries.
function(c_array out type name entries)
  list(SORT entries)
  set(t "static const ${type} ${name}[] = {\n")
  foreach(e IN LISTS entries)
    string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])" "0x\\1, " row "${e}")
    string(REGEX REPLACE ", $" "" row "${row}")
    string(APPEND t "    {${row}},\n")
  endforeach()
  string(APPEND t "};\n")
  set(${out} "${t}" PARENT_SCOPE)
endfunction()

c_array(a VncKeysymChar kKeysymChars "${chars}")
c_array(b VncDeadKey kDeadKeys "${dead_entries}")
c_array(c VncComposition kCompositions "${compositions}")
set(text "// Generated by cmake/keysym_tables.cmake from\n// ${KEYSYMDEF} and\n// ${COMPOSE}.\n\n${a}\n${b}\n${c}")

# Written only when it changed, so that an unchanged table rebuilds nothing.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
