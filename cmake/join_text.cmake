# cmake -DINPUTS=<a|b|...> -DOUTPUT=<file> -P join_text.cmake
# Writes the inputs' texts joined by one line feed, none after the last.
string(REPLACE "|" ";" inputs "${INPUTS}")
set(joined "")
set(first TRUE)
foreach(input IN LISTS inputs)
  file(READ "${input}" text)
  if(NOT first)
    string(APPEND joined "\n")
  endif()
  string(APPEND joined "${text}")
  set(first FALSE)
endforeach()
file(WRITE "${OUTPUT}" "${joined}")
