# SQLite and pugixml linked into a program instead of loaded with it, for
# the programs whose start-up counts (qxrcli starts for every command an
# operator types): the dynamic loader then resolves none of their symbols
# when the program starts. A target asks for it with the property
# QXR_STATIC_LIBS; the libraries that link SQLite and pugixml name them as
# QXR_SQLITE_LIB and QXR_PUGIXML_LIB, which pick the archive for such a
# program and the shared library for every other one. Where no archive is
# installed the shared library serves all.
find_library(QXR_SQLITE_ARCHIVE NAMES libsqlite3.a)
if(QXR_SQLITE_ARCHIVE)
  add_library(qxr_sqlite_static STATIC IMPORTED)
  set_target_properties(qxr_sqlite_static PROPERTIES
    IMPORTED_LOCATION ${QXR_SQLITE_ARCHIVE}
    INTERFACE_INCLUDE_DIRECTORIES "${SQLite3_INCLUDE_DIRS}"
    INTERFACE_LINK_LIBRARIES "m;${CMAKE_DL_LIBS};Threads::Threads")
  set(QXR_SQLITE_LIB
      "$<IF:$<BOOL:$<TARGET_PROPERTY:QXR_STATIC_LIBS>>,qxr_sqlite_static,SQLite::SQLite3>")
else()
  set(QXR_SQLITE_LIB SQLite::SQLite3)
endif()

if(TARGET pugixml::static AND TARGET pugixml::shared)
  set(QXR_PUGIXML_LIB
      "$<IF:$<BOOL:$<TARGET_PROPERTY:QXR_STATIC_LIBS>>,pugixml::static,pugixml::shared>")
elseif(TARGET pugixml::pugixml)
  set(QXR_PUGIXML_LIB pugixml::pugixml)
else()
  set(QXR_PUGIXML_LIB pugixml)
endif()
