/*
 * Answers how the linker's script treats an input section, given its name and the target machine,
 * and lists symbols that such a script defines itself. The knowledge is held as data: a table of
 * name patterns, each with a rule and a flag per target, which the lookup scans from the top until
 * a row for that target matches. Both tables are constant once built and depend on no other state,
 * so the functions can be called in any order.
 */
#include "sectrim/model/linker_rules.h"

#include "sectrim/format/coff.h"

namespace {

// One-letter forms keep each row of the table on one line. linker_rule::none has no letter because
// no row may carry it: it is the answer when no row matches.
constexpr linker_rule K = linker_rule::kept;
constexpr linker_rule C = linker_rule::collected;
constexpr linker_rule L = linker_rule::left;
constexpr linker_rule D = linker_rule::discarded;

// A "*" is a wildcard only as the last character; anywhere else it is compared literally, as is
// the "$" of grouped sections. Case counts.
bool matches(std::string_view pattern, std::string_view name) {
  // The prefix may be followed by nothing: ".ctors.*" compares 7 characters, so ".ctors.65535" and
  // ".ctors." match. ".ctors" is shorter than the prefix, substr returns it whole and the
  // comparison fails, which is why the bare name needs a row of its own.
  if (!pattern.empty() && pattern.back() == '*') return name.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
  return name == pattern;
}

}  // namespace

// The order of the rows matters, since the first match decides. ".tls$ZZZ" also fits ".tls$*";
// both say K today, but a narrower pattern with a different rule must stand above the wider one. A
// pattern may appear twice when the targets differ, as ".idata$5" does, with flags that do not
// overlap.
const std::vector<linker_rule_pattern>& linker_rule_table() {
  // Built on the first call and then shared, so the returned reference stays good between calls.
  static const std::vector<linker_rule_pattern> table = {
      {".init", K, true, true},
      {".text", C, true, true},
      {".text$*", C, true, true},
      {".text.*", C, true, true},
      {".gnu.linkonce.t.*", C, true, true},
      {".glue_7t", L, true, true},
      {".glue_7", L, true, true},
      {".ctors", K, true, true},
      {".ctor", K, true, true},
      {".ctors.*", K, true, true},
      {".dtors", K, true, true},
      {".dtor", K, true, true},
      {".dtors.*", K, true, true},
      {".fini", K, true, true},
      {".gcc_exc", L, true, true},
      {".gcc_except_table", K, true, true},
      {".data", C, true, true},
      {".data2", C, true, true},
      {".data$*", C, true, true},
      {".jcr", K, true, true},
      {".data_cygwin_nocopy", L, true, true},
      {".rdata", C, true, true},
      {".rdata$*", C, true, true},
      {".rdata_runtime_pseudo_reloc", K, true, true},
      {".eh_frame*", K, true, true},
      {".pdata*", K, true, true},
      {".xdata*", K, false, true},
      {".bss", C, true, true},
      {"COMMON", L, true, true},
      {".edata", L, true, true},
      {".debug$S", D, true, true},
      {".debug$T", D, true, true},
      {".debug$F", D, true, true},
      {".drectve", D, true, true},
      {".note.GNU-stack", D, true, true},
      {".gnu.lto_*", D, true, true},
      {".idata$2", K, true, true},
      {".idata$3", K, true, true},
      {".idata$4", K, true, true},
      {".idata$5", K, true, false},
      {".idata$5", L, false, true},
      {".idata$6", K, true, true},
      {".idata$7", K, true, true},
      {".CRT$XC*", K, true, true},
      {".CRT$XI*", K, true, true},
      {".CRT$XL*", K, true, true},
      {".CRT$XP*", K, true, true},
      {".CRT$XT*", K, true, true},
      {".tls$AAA", K, true, true},
      {".tls", K, true, true},
      {".tls$", K, true, true},
      {".tls$*", K, true, true},
      {".tls$ZZZ", K, true, true},
      {".rsrc", K, true, true},
      {".rsrc$*", K, true, true},
      {".reloc", L, true, true},
      // Debug information, placed without KEEP.
      {".stab", L, true, true},
      {".stabstr", L, true, true},
      {".debug_aranges", L, true, true},
      {".zdebug_aranges", L, true, true},
      {".debug_pubnames", L, true, true},
      {".zdebug_pubnames", L, true, true},
      {".debug_info", L, true, true},
      {".gnu.linkonce.wi.*", L, true, true},
      {".zdebug_info", L, true, true},
      {".zdebug.gnu.linkonce.wi.*", L, true, true},
      {".debug_abbrev", L, true, true},
      {".zdebug_abbrev", L, true, true},
      {".debug_line", L, true, true},
      {".zdebug_line", L, true, true},
      {".debug_frame*", L, true, true},
      {".zdebug_frame*", L, true, true},
      {".debug_str", L, true, true},
      {".zdebug_str", L, true, true},
      {".debug_loc", L, true, true},
      {".zdebug_loc", L, true, true},
      {".debug_macinfo", L, true, true},
      {".zdebug_macinfo", L, true, true},
      {".debug_weaknames", L, true, true},
      {".zdebug_weaknames", L, true, true},
      {".debug_funcnames", L, true, true},
      {".zdebug_funcnames", L, true, true},
      {".debug_typenames", L, true, true},
      {".zdebug_typenames", L, true, true},
      {".debug_varnames", L, true, true},
      {".zdebug_varnames", L, true, true},
      {".debug_pubtypes", L, true, true},
      {".zdebug_pubtypes", L, true, true},
      {".debug_ranges", L, true, true},
      {".zdebug_ranges", L, true, true},
      {".debug_types", L, true, true},
      {".gnu.linkonce.wt.*", L, true, true},
      {".zdebug_types", L, true, true},
      {".debug_addr", L, true, true},
      {".zdebug_addr", L, true, true},
      {".debug_line_str", L, true, true},
      {".zdebug_line_str", L, true, true},
      {".debug_loclists", L, true, true},
      {".zdebug_loclists", L, true, true},
      {".debug_macro", L, true, true},
      {".zdebug_macro", L, true, true},
      {".debug_names", L, true, true},
      {".zdebug_names", L, true, true},
      {".debug_rnglists", L, true, true},
      {".zdebug_rnglists", L, true, true},
      {".debug_str_offsets", L, true, true},
      {".zdebug_str_offsets", L, true, true},
      {".debug_sup", L, true, true},
      {".debug_gdb_scripts", L, true, true},
      {".zdebug_gdb_scripts", L, true, true},
  };
  return table;
}

linker_rule rule_for_section(std::string_view name, uint16_t machine) {
  // Any machine other than AMD64 is looked up in the i386 column.
  bool amd64 = machine == coff::MACHINE_AMD64;
  for (const linker_rule_pattern& p : linker_rule_table())
    if ((amd64 ? p.amd64 : p.i386) && matches(p.pattern, name)) return p.rule;
  // Reached for a name that the script has no pattern for, such as ".text_hot" (neither ".text",
  // ".text$*" nor ".text.*" fits), and for one whose row is off for this target, as ".xdata" is on
  // one of the two. This differs from L, which means that a row did match.
  return linker_rule::none;
}

// One list serves both targets, with no filter by machine. Some names come in two spellings,
// "__CTOR_LIST__" and "___CTOR_LIST__", because C names gain a leading "_" on the 32-bit target;
// names must be compared exactly as the symbol table spells them.
const std::vector<std::string_view>& linker_script_symbols() {
  static const std::vector<std::string_view> names = {
      "___CTOR_LIST__", "__CTOR_LIST__", "___DTOR_LIST__", "__DTOR_LIST__", "__data_start__", "__data_end__",
      "__rt_psrelocs_start", "__rt_psrelocs_end", "__rt_psrelocs_size", "___RUNTIME_PSEUDO_RELOC_LIST_END__",
      "__RUNTIME_PSEUDO_RELOC_LIST_END__", "___RUNTIME_PSEUDO_RELOC_LIST__", "__RUNTIME_PSEUDO_RELOC_LIST__",
      "__bss_start__", "__bss_end__", "__end__", "__IAT_start__", "__IAT_end__", "___crt_xc_start__",
      "___crt_xc_end__", "___crt_xi_start__", "___crt_xi_end__", "___crt_xl_start__", "___crt_xp_start__",
      "___crt_xp_end__", "___crt_xt_start__", "___crt_xt_end__", "___tls_start__", "___tls_end__"};
  return names;
}
