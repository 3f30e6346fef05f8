#include "sectrim/model/linker_traits.h"

#include "common/text.h"

namespace {

std::vector<std::string> gnu_ld_library_names(std::string_view name, bool static_only) {
  if (starts_with(name, ":")) return {std::string(name.substr(1))};
  std::string n(name);
  if (static_only) return {"lib" + n + ".a"};
  return {"lib" + n + ".dll.a", n + ".dll.a", "lib" + n + ".a",   n + ".lib",
          "lib" + n + ".lib",   "lib" + n + ".dll", n + ".dll"};
}

std::vector<std::string> lld_library_names(std::string_view name, bool static_only) {
  if (starts_with(name, ":")) return {std::string(name.substr(1))};
  std::string n(name);
  if (static_only) return {"lib" + n + ".a", n + ".lib"};
  return {"lib" + n + ".dll.a", n + ".dll.a", "lib" + n + ".a", n + ".lib", "lib" + n + ".dll", n + ".dll"};
}

const linker_traits GNU_LD{
    linker_flavor::bfd,
    /*lazy_walk=*/false,
    gnu_ld_library_names,
    /*checks_machine=*/true,
    /*searches_default_folders=*/true,
    /*sorts_dll_imports_its_own_way=*/true,
    /*sorts_imports_by_file_names=*/true,
    /*automatic_exports_modelled=*/true,
    /*follows_wrap=*/true,
    /*follows_directive_loads=*/true,
    /*reads_names_as_gnu_ld=*/true,
    /*started_ahead=*/false,
    "",
};

const linker_traits LLD{
    linker_flavor::lld,
    /*lazy_walk=*/true,
    lld_library_names,
    /*checks_machine=*/false,
    /*searches_default_folders=*/false,
    /*sorts_dll_imports_its_own_way=*/false,
    /*sorts_imports_by_file_names=*/false,
    /*automatic_exports_modelled=*/false,
    /*follows_wrap=*/false,
    /*follows_directive_loads=*/false,
    /*reads_names_as_gnu_ld=*/false,
    /*started_ahead=*/true,
    "ld.lld",  // lld takes its flavour from the name it is run under
};

}  // namespace

const linker_traits& traits_of(linker_flavor flavor) { return flavor == linker_flavor::lld ? LLD : GNU_LD; }
