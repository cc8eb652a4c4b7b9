// The part of Windows PowerShell this machine has: scripts that manage services and
// switch radios through the Windows Runtime radio API. Scripts are interpreted statement
// by statement in this subset of the language:
//   param(...) with [Parameter(Mandatory=$true)], [ValidateSet(...)] and defaults;
//   functions (with a parameter list or a param block) and their output; if / elseif /
//   else; assignments; pipelines into Out-Null and Where-Object / ? { ... } with $_;
//   -eq -ne -like -notlike -and -or -not; @(...), indexing, member access and method calls;
//   Add-Type -AssemblyName; type literals, Windows Runtime types loaded with
//   [Type,Assembly,ContentType=WindowsRuntime]; Get-Service, Start-Service,
//   Stop-Service, Write-Host, Write-Output.
// Objects: services (Status, Name); [Windows.Devices.Radios.Radio]::RequestAccessAsync()
// and ::GetRadiosAsync(), a radio's Kind, Name, State and SetStateAsync(state), whose
// operations complete through the interop assembly's
// [System.WindowsRuntimeSystemExtensions] AsTask methods (reflection: GetMethods,
// GetParameters, ParameterType, MakeGenericMethod, Invoke, a task's Wait and Result).
// Radio access is given to processes of an interactive session only (session 0 gets
// DeniedBySystem), and the Bluetooth radio is listed only while the Bluetooth Support
// Service (bthserv) runs. Errors go to the error stream and the script goes on, as
// PowerShell does with non-terminating errors; parameter binding errors end it.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace kq::powershell {

struct RunResult {
  int errors = 0;        // errors written
  bool stopped = false;  // a terminating error ended the script
};

// The text of a script file the running script invokes ("& path.ps1 args" or
// "path.ps1 args"); throws std::runtime_error with the message PowerShell would give
// when it cannot be run (missing, or forbidden by the execution policy).
using ScriptLoader = std::function<std::wstring(const std::wstring& path)>;

// Runs script text with its arguments (positional or -Name value); output goes to the
// standard output, errors to the standard error.
RunResult run_script(const std::wstring& text, const std::vector<std::wstring>& args, ScriptLoader loader);

// Writes an error record's message to the error stream.
void write_error(const std::wstring& message);

}  // namespace kq::powershell
