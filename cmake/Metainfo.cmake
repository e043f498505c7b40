# The AppStream metainfo from packaging/ru.tokarix.pintool.metainfo.xml.in. A home page and the screenshots
# are named only where the maker publishes the program: the screenshots of docs/screenshots/ are then
# expected under <home page>/screenshots/. Also a script, for the package test:
#   cmake -DOUTPUT=file -DVERSION=2.09 -DHOMEPAGE=https://... -P cmake/Metainfo.cmake
function(tarvik_metainfo output version homepage)
  # file, English caption, Russian caption
  set(shots main@2x.png "The main window with a token: its type and the state of its PIN and unblock code"
            "Главное окно с носителем: его тип и состояние ПИН-кода и кода разблокировки"
            pinchange@2x.png "Changing the PIN" "Изменение ПИН-кода"
            cardinfo@2x.png "The technical report for the support service" "Технический отчёт для службы поддержки")
  set(TARVIK_METAINFO_WEB "")
  if(homepage)
    string(REGEX REPLACE "/+$" "" base "${homepage}")
    string(APPEND TARVIK_METAINFO_WEB "  <url type=\"homepage\">${base}/</url>\n  <screenshots>\n")
    set(kind " type=\"default\"")
    while(shots)
      list(POP_FRONT shots file english russian)
      string(APPEND TARVIK_METAINFO_WEB "    <screenshot${kind}>\n      <caption>${english}</caption>\n"
             "      <caption xml:lang=\"ru\">${russian}</caption>\n"
             "      <image>${base}/screenshots/${file}</image>\n    </screenshot>\n")
      set(kind "")
    endwhile()
    string(APPEND TARVIK_METAINFO_WEB "  </screenshots>\n")
  endif()
  set(PROJECT_VERSION ${version})
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../packaging/ru.tokarix.pintool.metainfo.xml.in ${output} @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tarvik_metainfo("${OUTPUT}" "${VERSION}" "${HOMEPAGE}")
endif()
