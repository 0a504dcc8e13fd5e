# The library is built as one object library per layer. Each layer compiles against a
# folder of links to its own headers and to those of the layers below it, and nothing
# else, so that an include that reaches up a layer (or sideways) fails the build instead
# of tying the layers into a knot. The layers, lowest first:
#
#   core                              bytes, codecs, errors, reasons, number texts
#   protocol, net                     the sans-I/O protocol; the blocking socket
#   client                            the listener's client
#   mqtt                              the sans-I/O MQTT client session, readings as messages
#   fleet_values                      the fleet's value types: options, events, readings
#   fleet_io                          pollers, the event loop, inbox, resolver, addresses
#   fleet_link                        the link machine and the sink it writes to
#   fleet_loop                        the queue, the node records, the loop that drives links
#   fleet                             the Fleet class
#
# Paths are relative to the source tree; a header is linked under the path it is
# included by ("korvel/core/x.hpp" from include/, "core/x.hpp" from src/). Every header
# of src/ and include/ must belong to exactly one layer: configuring fails otherwise.

set(KORVEL_LAYERS "")
set(_korvel_layered_headers "")

# korvel_layer(NAME SOURCES ... HEADERS ... BELOW layer ...): BELOW names the layers it
# uses directly; what they use is visible as well.
function(korvel_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 LAYER "" "" "SOURCES;HEADERS;BELOW")
  set(stage ${CMAKE_BINARY_DIR}/layers/${name})
  file(REMOVE_RECURSE ${stage})
  foreach(header ${LAYER_HEADERS})
    string(REGEX REPLACE "^(include|src)/" "" included_as ${header})
    get_filename_component(folder ${stage}/${included_as} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${header} ${stage}/${included_as} SYMBOLIC)
  endforeach()
  list(TRANSFORM LAYER_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)
  add_library(korvel_${name} OBJECT ${LAYER_SOURCES})
  # What a layer below sees, this one sees too.
  set(visible ${name})
  foreach(below ${LAYER_BELOW})
    list(APPEND visible ${korvel_visible_${below}})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  set(korvel_visible_${name} ${visible} PARENT_SCOPE)
  foreach(layer ${visible})
    target_include_directories(korvel_${name} PRIVATE ${CMAKE_BINARY_DIR}/layers/${layer})
  endforeach()
  target_compile_features(korvel_${name} PRIVATE cxx_std_20)
  target_compile_options(korvel_${name} PRIVATE ${KORVEL_WARNINGS})
  set(KORVEL_LAYERS ${KORVEL_LAYERS} korvel_${name} PARENT_SCOPE)
  set(_korvel_layered_headers ${_korvel_layered_headers} ${LAYER_HEADERS} PARENT_SCOPE)
endfunction()

function(korvel_glob out)
  file(GLOB found CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${ARGN})
  set(${out} ${found} PARENT_SCOPE)
endfunction()

foreach(layer core protocol net client)
  korvel_glob(${layer}_sources src/${layer}/*.cpp)
  korvel_glob(${layer}_headers include/korvel/${layer}/*.hpp src/${layer}/*.hpp)
endforeach()

korvel_layer(core SOURCES ${core_sources} HEADERS ${core_headers})
korvel_layer(protocol SOURCES ${protocol_sources} HEADERS ${protocol_headers} BELOW core)
korvel_layer(net SOURCES ${net_sources} HEADERS ${net_headers} BELOW core)
korvel_layer(client SOURCES ${client_sources} HEADERS ${client_headers} BELOW core protocol net)

korvel_glob(mqtt_sources src/mqtt/*.cpp)
korvel_glob(mqtt_headers include/korvel/mqtt/*.hpp src/mqtt/*.hpp)
korvel_layer(mqtt SOURCES ${mqtt_sources} HEADERS ${mqtt_headers} BELOW core)

korvel_layer(fleet_values
  SOURCES src/fleet/fleet_options.cpp src/fleet/readings.cpp
  HEADERS include/korvel/fleet/fleet_event.hpp include/korvel/fleet/fleet_options.hpp
          include/korvel/fleet/readings.hpp include/korvel/fleet/backoff.hpp
  BELOW core protocol)

set(fleet_io_sources src/fleet/endpoint.cpp src/fleet/epoll_poller.cpp src/fleet/inbox.cpp src/fleet/loop.cpp
                     src/fleet/poller_choice.cpp src/fleet/resolver.cpp)
if(URING_FOUND)
  list(APPEND fleet_io_sources src/fleet/uring_poller.cpp)
endif()
korvel_layer(fleet_io
  SOURCES ${fleet_io_sources}
  HEADERS src/fleet/endpoint.hpp src/fleet/epoll_poller.hpp src/fleet/inbox.hpp src/fleet/loop.hpp
          src/fleet/poller.hpp src/fleet/poller_choice.hpp src/fleet/resolver.hpp src/fleet/uring_poller.hpp
  BELOW fleet_values)
if(URING_FOUND)
  target_compile_definitions(korvel_fleet_io PRIVATE KORVEL_HAVE_URING)
  target_include_directories(korvel_fleet_io PRIVATE ${URING_INCLUDE_DIRS})
endif()

korvel_layer(fleet_link
  SOURCES src/fleet/event_sink.cpp src/fleet/link_machine.cpp
  HEADERS src/fleet/event_sink.hpp src/fleet/link_machine.hpp src/fleet/link_status.hpp src/fleet/node_address.hpp
  BELOW fleet_io)

korvel_layer(fleet_loop
  SOURCES src/fleet/event_queue.cpp src/fleet/fleet_loop.cpp
  HEADERS src/fleet/event_queue.hpp src/fleet/fleet_loop.hpp src/fleet/node_record.hpp
  BELOW fleet_link)

korvel_layer(fleet
  SOURCES src/fleet/fleet.cpp
  HEADERS include/korvel/fleet/fleet.hpp
  BELOW fleet_loop)

# Every header in one layer, and only one.
korvel_glob(all_headers include/korvel/*/*.hpp src/*/*.hpp)
foreach(header ${all_headers})
  list(FIND _korvel_layered_headers ${header} found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${header} belongs to no layer: add it to one in cmake/KorvelLayers.cmake")
  endif()
endforeach()
list(LENGTH _korvel_layered_headers layered)
list(REMOVE_DUPLICATES _korvel_layered_headers)
list(LENGTH _korvel_layered_headers distinct)
if(NOT layered EQUAL distinct)
  message(FATAL_ERROR "a header is in two layers in cmake/KorvelLayers.cmake")
endif()
