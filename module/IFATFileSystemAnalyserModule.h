// The analyser module object as a host sees it: the object contract, then
// GetModuleName, GetLibraryHandle, CreateVolumeAnalyser, GetOptions,
// SetOptions, AddEventSink, GetEventSinks, in that order. The interfaces
// are declared once, in the public header.
#pragma once

#include "IModule.h"
#include "IStorageDevice.h"
#include "IVolumeAnalyser.h"
