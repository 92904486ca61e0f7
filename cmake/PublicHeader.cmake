# Writes the installed copy of one public header of the client library.
#
#   cmake -DINPUT=FILE -DOUTPUT=FILE -DPUBLIC=Arg.h,Variant.h,... -P PublicHeader.cmake
#
# In the tree, code includes the automation headers as "automation/X.h"
# (with src/ on the include path); an installed host has only <prefix>/include
# there, so each copy names them as <kestrine/automation/X.h>, where they are
# installed. Nothing else changes, so that line numbers in a compiler's
# message match the tree's header.
#
# A public header that includes any other header of the tree ("bus/...",
# "platform/...", or an automation header outside PUBLIC) fails the build:
# an installed header must never need a file that is not installed.
cmake_minimum_required(VERSION 3.25)

foreach(var INPUT OUTPUT PUBLIC)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "PublicHeader.cmake needs -D${var}=...")
  endif()
endforeach()
string(REPLACE "," ";" public "${PUBLIC}")

file(READ "${INPUT}" text)
string(REGEX MATCHALL "#[ \t]*include[ \t]*\"[^\"]*\"" quoted "${text}")
foreach(line IN LISTS quoted)
  string(REGEX REPLACE ".*\"([^\"]*)\"" "\\1" header "${line}")
  string(REGEX MATCH "^automation/([A-Za-z0-9_]+\\.h)$" matched "${header}")
  if(NOT matched OR NOT CMAKE_MATCH_1 IN_LIST public)
    message(FATAL_ERROR "${INPUT}: the public header includes \"${header}\", which is not installed "
                        "(public automation headers: ${PUBLIC})")
  endif()
endforeach()
string(REGEX REPLACE "#([ \t]*)include([ \t]*)\"automation/([A-Za-z0-9_]+\\.h)\"" "#\\1include\\2<kestrine/automation/\\3>"
       text "${text}")

file(WRITE "${OUTPUT}" "${text}")
