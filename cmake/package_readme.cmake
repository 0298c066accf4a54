# cmake -DSOURCE=README.md -DOUTPUT=FILE -P package_readme.cmake
#
# Writes the package's README.md: the operator's part of the source's README, the lines
# between each line that starts "<!-- package-doc:begin" and the next line
# "<!-- package-doc:end -->". The developers' part (quick start, scripts/ commands,
# building) stays out. A link to doc/operating.md points to the copy installed beside
# it; a link to another file of the source tree becomes its text and the file's name.
cmake_minimum_required(VERSION 3.25)

file(READ "${SOURCE}" text)
set(begin_mark "\n<!-- package-doc:begin")
set(end_mark "\n<!-- package-doc:end -->")
set(out "")
while(TRUE)
  string(FIND "${text}" "${begin_mark}" at)
  if(at EQUAL -1)
    break()
  endif()
  # The part starts on the line after the begin mark.
  string(SUBSTRING "${text}" ${at} -1 text)
  string(SUBSTRING "${text}" 1 -1 text)
  string(FIND "${text}" "\n" at)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${text}" ${at} -1 text)
  string(FIND "${text}" "${end_mark}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${SOURCE}: a package-doc:begin line without its package-doc:end line")
  endif()
  # Up to and with the newline before the end mark.
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${text}" 0 ${at} part)
  string(SUBSTRING "${text}" ${at} -1 text)
  if(NOT out STREQUAL "")
    string(APPEND out "\n")
  endif()
  string(APPEND out "${part}")
endwhile()
if(out STREQUAL "")
  message(FATAL_ERROR "${SOURCE}: no package-doc:begin line")
endif()

string(REPLACE "](doc/operating.md" "](operating.md" out "${out}")
string(REGEX REPLACE "\\[([^]\n]*)\\]\\(((doc|scripts|packaging|src|tools)/[^)#\n]*)[^)\n]*\\)"
                     "\\1 (`\\2` in the source)" out "${out}")
file(WRITE "${OUTPUT}" "# quorvel-cbridge\n\n${out}")
