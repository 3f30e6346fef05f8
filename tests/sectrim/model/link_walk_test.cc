// The linkers' walks over links held in memory: objects and library members
// given by the names they define and ask for, libraries with an index of
// their own. What each linker pulls in, and in which order, is what the
// members' copies must reproduce; the real linkers' agreement with these
// walks is checked on real links in tests/e2e.
#include "sectrim/model/link_walk.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>

#include "sectrim/model/libraries.h"
#include "tests/support/objects.h"

namespace {

using names = std::vector<std::string>;

struct member_spec {
  std::string name;
  names defines, asks;
};

// A link in memory and the view a walk meets of it.
class memory_link : public walk_view {
 public:
  explicit memory_link(linker_flavor flavor) { inputs.flavor = flavor; }

  void object(const names& defines, const names& asks) {
    auto obj = std::make_unique<object_file>();
    obj->path = "o" + std::to_string(objects_.size()) + ".o";
    obj->id = static_cast<uint32_t>(object_list_.size());
    object_uses_[obj.get()] = use(defines, asks);
    link_statement st(link_statement::kind::object);
    st.object = obj.get();
    inputs.statements.push_back(st);
    object_list_.push_back(obj.get());
    objects_.push_back(std::move(obj));
  }

  // A library whose index names each member's definitions, member by
  // member, unless `index` gives the entries in another order.
  void library(const std::string& name, const std::vector<member_spec>& members, bool whole = false,
               std::vector<std::pair<std::string, size_t>> index = {}) {
    std::vector<std::pair<std::string, std::string>> files;
    bool own_index = index.empty();
    for (size_t m = 0; m < members.size(); ++m) {
      files.emplace_back(members[m].name, "x");
      if (own_index)
        for (const std::string& d : members[m].defines) index.emplace_back(d, m);
    }
    auto lib = std::make_unique<::library>();
    lib->path = name;
    bytes_.push_back(hand_made_archive(files, index));
    std::string error;
    EXPECT_TRUE(lib->index.parse(bytes_.back(), error)) << error;
    lib->loaded.assign(members.size(), library::NOT_LOADED);
    for (const member_spec& m : members) member_uses_[lib.get()].push_back(use(m.defines, m.asks));
    auto input = std::make_unique<library_input>();
    input->name = name;
    input->whole = whole;
    of_input_[input.get()] = lib.get();
    link_statement st(link_statement::kind::library);
    st.library = input.get();
    inputs.statements.push_back(st);
    inputs.libraries.push_back(std::move(input));
    libraries_.push_back(std::move(lib));
  }

  void group(link_statement::kind k) { inputs.statements.emplace_back(k); }

  // The members the walk pulls in, "library(member)", in order.
  names walk() {
    symbol_table table(object_list_);
    offered_names offered;
    std::string why;
    EXPECT_TRUE(walk_link(inputs, false, table, *this, offered, why)) << why;
    return pulled_;
  }

  const symbol_use* object(const object_file& obj, uint32_t& who) override {
    who = obj.id;
    return &object_uses_.at(&obj);
  }
  ::library* library_of(const library_input& input) override { return of_input_.at(&input); }
  const symbol_use* pull(const walk_pull& p, uint32_t& who, std::string&) override {
    p.lib->loaded[p.member] = static_cast<int32_t>(object_list_.size());
    who = static_cast<uint32_t>(object_list_.size());
    object_list_.push_back(nullptr);
    pulled_.push_back(p.lib->path + "(" + p.lib->index.member_name(p.member) + ")");
    return &member_uses_.at(p.lib)[p.member];
  }
  bool pulled(const ::library& lib, uint32_t member) const override {
    return lib.loaded[member] != library::NOT_LOADED;
  }

  link_inputs inputs;

 private:
  symbol_use use(const names& defines, const names& asks) {
    symbol_use u;
    for (const std::string& d : defines) u.defined.push_back(names_.emplace_back(d));
    for (const std::string& a : asks) u.undefined.push_back(names_.emplace_back(a));
    return u;
  }

  std::deque<std::string> names_, bytes_;
  std::vector<std::unique_ptr<object_file>> objects_;
  std::vector<object_file*> object_list_;  // the objects, then a place per member pulled
  std::map<const object_file*, symbol_use> object_uses_;
  std::vector<std::unique_ptr<::library>> libraries_;
  std::map<const ::library*, std::vector<symbol_use>> member_uses_;
  std::map<const library_input*, ::library*> of_input_;
  names pulled_;
};

struct walk_case {
  const char* what;
  void (*build)(memory_link&);
  names gnu_ld, lld;
};

const walk_case CASES[] = {
    // GNU ld searches a library where it stands: a name that a later input
    // asks for is not looked for there again; lld finds it lazily.
    {"a library searched where it stands",
     [](memory_link& l) {
       l.object({"main"}, {"f"});
       l.library("libx.a", {{"f.o", {"f"}, {"g"}}, {"g.o", {"g"}, {}}, {"late.o", {"late"}, {}}});
       l.object({}, {"h"});
       l.library("liby.a", {{"h.o", {"h"}, {"late"}}});
     },
     {"libx.a(f.o)", "libx.a(g.o)", "liby.a(h.o)"},
     {"libx.a(f.o)", "liby.a(h.o)", "libx.a(g.o)", "libx.a(late.o)"}},
    // GNU ld goes through a library's index again while a pass asks for
    // new names; lld loads each member as its name is met.
    {"the index gone through again",
     [](memory_link& l) {
       l.object({"main"}, {"f"});
       l.library("libx.a", {{"g.o", {"g"}, {}}, {"f.o", {"f"}, {"g"}}});
     },
     {"libx.a(f.o)", "libx.a(g.o)"},
     {"libx.a(f.o)", "libx.a(g.o)"}},
    // A group is searched again until a round adds no undefined name.
    {"a group searched again",
     [](memory_link& l) {
       l.object({"main"}, {"f"});
       l.group(link_statement::kind::group_start);
       l.library("libx.a", {{"f.o", {"f"}, {"g"}}, {"f3.o", {"f3"}, {}}});
       l.library("liby.a", {{"g.o", {"g"}, {"f3"}}});
       l.group(link_statement::kind::group_end);
     },
     {"libx.a(f.o)", "liby.a(g.o)", "libx.a(f3.o)"},
     {"libx.a(f.o)", "liby.a(g.o)", "libx.a(f3.o)"}},
    // lld queues a member behind every input not read yet; GNU ld loads it
    // where the library stands.
    {"lld reads the inputs before the members they pull",
     [](memory_link& l) {
       l.library("libx.a", {{"f.o", {"f"}, {}}, {"g.o", {"g"}, {}}});
       l.object({"main"}, {"g"});
       l.library("liby.a", {{"k.o", {"k"}, {"f"}}});
       l.object({}, {"k"});
     },
     {},
     {"libx.a(g.o)", "liby.a(k.o)", "libx.a(f.o)"}},
    // Under --whole-archive every member comes, in its order.
    {"a whole library",
     [](memory_link& l) {
       l.object({"main"}, {});
       l.library("libw.a", {{"b.o", {"b"}, {}}, {"a.o", {"a"}, {}}}, true);
     },
     {"libw.a(b.o)", "libw.a(a.o)"},
     {"libw.a(b.o)", "libw.a(a.o)"}},
    // GNU ld asks for -u names before any input, so the index order
    // decides; lld asks once the inputs are read.
    {"-u",
     [](memory_link& l) {
       l.inputs.undefined.push_back("h");
       l.object({"main"}, {"f"});
       l.library("libx.a", {{"f.o", {"f"}, {}}, {"h.o", {"h"}, {}}}, false, {{"h", 1}, {"f", 0}});
     },
     {"libx.a(h.o)", "libx.a(f.o)"},
     {"libx.a(f.o)", "libx.a(h.o)"}},
};

TEST(LinkWalk, EachLinkerPullsInItsOwnOrder) {
  for (const walk_case& c : CASES) {
    for (linker_flavor flavor : {linker_flavor::bfd, linker_flavor::lld}) {
      SCOPED_TRACE(std::string(c.what) + (flavor == linker_flavor::lld ? ", lld" : ", GNU ld"));
      memory_link link(flavor);
      c.build(link);
      EXPECT_EQ(link.walk(), flavor == linker_flavor::lld ? c.lld : c.gnu_ld);
    }
  }
}

}  // namespace
