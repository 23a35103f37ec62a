#include "MainScripts/Tools/EntryPoint.h"

namespace hotshell {

std::string ExportHint(const engine::code::Module& module) {
    std::string exported;
    for (const auto& type : module.Types())
        for (const auto& method : type.Methods())
            exported += (exported.empty() ? "" : ", ") + type.Name() + "." + method.Name();
    return "; the module exports " + (exported.empty() ? std::string("nothing") : exported) +
           "; export the entry point with HOTSHELL_EXPORT_METHOD(" + kEntryType + ", " + kEntryMethod + ")";
}

const engine::code::Method* FindEntryPoint(const engine::code::Module& module, std::string* error) {
    const engine::code::Type* type = module.GetType(kEntryType);
    if (!type) {
        if (error) *error = std::string("the module has no type ") + kEntryType + ExportHint(module);
        return nullptr;
    }
    const engine::code::Method* method = type->GetMethod(kEntryMethod);
    if (!method && error) *error = std::string(kEntryType) + " has no method " + kEntryMethod + ExportHint(module);
    return method;
}

}  // namespace hotshell
