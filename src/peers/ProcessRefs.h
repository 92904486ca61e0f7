#pragma once

#include "automation/ObjectRef.h"

// The process-wide references through which the agent and the modules reach
// the host, the machine and the messenger peer. One set per process; empty
// when not set.
//
//   g_objContext      host context handed to Agent::Initialize; released at
//                     the end of the shutdown wait
//   g_objMachineData  machine data object ("Dravmor.Dravmor")
//   g_objDataPort     messenger data port ("Pellow.OleDataPort"), created by
//                     the start-up sequence
//   g_objLiveAgent    the one Agent whose Initialize succeeded
namespace kestrine {

inline automation::ObjectRef g_objContext;
inline automation::ObjectRef g_objMachineData;
inline automation::ObjectRef g_objDataPort;
inline automation::ObjectRef g_objLiveAgent;

} // namespace kestrine
