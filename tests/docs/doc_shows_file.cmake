# cmake -DQW_DOC=GUIDE.md -DQW_SECTION=TITLE -DQW_FILE=SOURCE -DQW_OUT=DIR -P doc_shows_file.cmake
# Fails unless the first fenced code block of the doc's section "## TITLE"
# holds exactly the file's text; on a difference the doc's block is written
# to DIR and diff shows the lines that differ.

# Sets the variable named strRestVar to the text after the first strMark in
# strText (from the mark on when bKeepMark is set); fails with strWhat when
# the mark is not there.
function(after_mark strText strMark bKeepMark strRestVar strWhat)
  string(FIND "${strText}" "${strMark}" iAt)
  if(iAt EQUAL -1)
    message(FATAL_ERROR "${QW_DOC}: ${strWhat}")
  endif()
  if(NOT bKeepMark)
    string(LENGTH "${strMark}" iMark)
    math(EXPR iAt "${iAt} + ${iMark}")
  endif()
  string(SUBSTRING "${strText}" ${iAt} -1 strRest)
  set(${strRestVar} "${strRest}" PARENT_SCOPE)
endfunction()

file(READ "${QW_DOC}" strDoc)
file(READ "${QW_FILE}" strFile)
after_mark("${strDoc}" "\n## ${QW_SECTION}\n" TRUE strSection "no section \"## ${QW_SECTION}\"")
after_mark("${strSection}" "\n```cpp\n" FALSE strBlock "no ```cpp block in \"## ${QW_SECTION}\"")
string(FIND "${strBlock}" "\n```\n" iClose)
if(iClose EQUAL -1)
  message(FATAL_ERROR "${QW_DOC}: the ```cpp block of \"## ${QW_SECTION}\" does not end")
endif()
math(EXPR iLength "${iClose} + 1")
string(SUBSTRING "${strBlock}" 0 ${iLength} strBlock)
if(NOT strBlock STREQUAL strFile)
  get_filename_component(strName "${QW_FILE}" NAME)
  set(strShown "${QW_OUT}/shown_${strName}")
  file(WRITE "${strShown}" "${strBlock}")
  execute_process(COMMAND diff -u "${QW_FILE}" "${strShown}")
  message(FATAL_ERROR "the section \"## ${QW_SECTION}\" of ${QW_DOC} does not show ${QW_FILE} as it stands")
endif()
