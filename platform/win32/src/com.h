// The COM runtime's own classes: stand-ins for the system's COM servers register a
// factory maker here (from a static initialiser of their source file); CoCreateInstance
// finds them after the class objects the process registered itself.
#pragma once
#include <objbase.h>

namespace kq::win32 {

// Returns a new reference to the class's factory.
using ClassFactoryMaker = IClassFactory* (*)();
void register_builtin_class(const CLSID& clsid, ClassFactoryMaker make);

// Whether the calling thread has entered an apartment.
bool in_apartment();

}  // namespace kq::win32
