#include "sectrim/driver/html_report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "common/platform.h"
#include "sectrim/driver/summary.h"
#include "sectrim/model/why.h"

namespace {

const char* const OWN_OBJECTS = "objects of the link";

// Sections that take room in the image: not debug information, not the
// linker's directives, not empty.
bool in_image(const analysis& run, node_id n, const coff::section& s) {
  if (run.graph.kind(n) == section_kind::debug || is_debug_section(s.name)) return false;
  return s.size > 0 && !(s.characteristics & (coff::SCN_LNK_REMOVE | coff::SCN_LNK_INFO));
}

// The sections of the report: those of the image, then the steps of the
// chains that keep them, each once.
class section_index {
 public:
  section_index(const analysis& run, link_report& report)
      : run_(run), report_(report), index_(run.graph.size(), -1), objects_(run.objects.size(), -1) {}

  int64_t add(node_id n, bool listed) {
    int64_t& at = index_[n];
    if (at >= 0) {
      if (listed) report_.sections[static_cast<size_t>(at)].listed = true;
      return at;
    }
    at = static_cast<int64_t>(report_.sections.size());
    const coff::section& s = section_of(*run_.objects[run_.graph.object(n)], n);
    report_.sections.push_back({std::string(s.name), s.size, object_of(run_.graph.object(n)), false, -1, -1, listed});
    return at;
  }
  // The report's object of object `i` of the run; added when new.
  uint32_t object_of(uint32_t i) {
    int64_t& at = objects_[i];
    if (at < 0) {
      const object_file& obj = *run_.objects[i];
      at = static_cast<int64_t>(report_.objects.size());
      std::string shown = shown_name(obj);
      uint32_t group = group_of(obj.lib ? shown : OWN_OBJECTS);
      report_.objects.push_back({obj.lib ? obj.member : shown, group, 0, 0});
    }
    return static_cast<uint32_t>(at);
  }

 private:
  uint32_t group_of(const std::string& name) {
    auto [at, fresh] = groups_.try_emplace(name, static_cast<uint32_t>(report_.groups.size()));
    if (fresh) report_.groups.push_back({name, 0, 0});
    return at->second;
  }

  const analysis& run_;
  link_report& report_;
  std::vector<int64_t> index_;    // per node: its section in the report, or -1
  std::vector<int64_t> objects_;  // per object of the run: its object in the report, or -1
  std::map<std::string, uint32_t> groups_;
};

// Each section that stays gets the chain that keeps it: its parents up to
// a root, whose line says why.
void add_chains(const analysis& run, link_report& report, section_index& index,
                const std::vector<std::pair<node_id, int64_t>>& kept) {
  reach_tree tree = build_reach_tree(run);
  std::map<uint32_t, int64_t> start_of;  // root_starts entry -> line
  std::vector<bool> linked(run.graph.size(), false);  // its parent is in the report
  for (const auto& [node, at] : kept) {
    node_id n = node;
    int64_t child = at;
    while (tree.start[n] == reach_tree::NONE && tree.parent[n] != reach_tree::NONE && !linked[n]) {
      linked[n] = true;
      n = tree.parent[n];
      int64_t parent = index.add(n, false);
      report.sections[static_cast<size_t>(child)].parent = parent;
      child = parent;
    }
    if (tree.start[n] == reach_tree::NONE) continue;
    auto [line, fresh] = start_of.try_emplace(tree.start[n], static_cast<int64_t>(report.starts.size()));
    if (fresh) report.starts.push_back(start_line(run, run.root_starts[tree.start[n]]));
    report.sections[static_cast<size_t>(child)].start = line->second;
  }
}

// A text inside a script's string literal: no quote, backslash, line end or
// "</" can end it early.
void js_string(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void html_text(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '&')
      out += "&amp;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
}

std::string bytes_text(uint64_t bytes) {
  char text[32];
  if (bytes >= (uint64_t{1} << 20))
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  else if (bytes >= 1024)
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
  else
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  return text;
}

std::string report_data(const link_report& r) {
  std::string out = "const groups=[";
  for (const auto& g : r.groups) {
    js_string(out, g.name);
    out += "," + std::to_string(g.before) + "," + std::to_string(g.after) + ",";
  }
  out += "];\nconst objects=[";
  for (const auto& o : r.objects) {
    js_string(out, o.name);
    out += "," + std::to_string(o.group) + "," + std::to_string(o.before) + "," + std::to_string(o.after) + ",";
  }
  out += "];\nconst sections=[";
  for (const auto& s : r.sections) {
    js_string(out, s.name);
    out += "," + std::to_string(s.size) + "," + std::to_string(s.object) + "," + (s.stays ? "1" : "0") + "," +
           std::to_string(s.parent) + "," + std::to_string(s.start) + "," + (s.listed ? "1" : "0") + ",";
  }
  out += "];\nconst starts=[";
  for (const std::string& line : r.starts) {
    js_string(out, line);
    out += ",";
  }
  out += "];\n";
  return out;
}

// The largest libraries and objects, before and after: in the page itself,
// so that it reads without its script too.
std::string largest_table(const link_report& r) {
  std::vector<const link_report::group*> order;
  for (const auto& g : r.groups) order.push_back(&g);
  std::stable_sort(order.begin(), order.end(), [](auto a, auto b) { return a->before > b->before; });
  std::string out =
      "<table id=\"largest\"><tr><th>library or objects</th><th>before</th><th>after</th><th>removed</th></tr>\n";
  for (size_t i = 0; i < order.size() && i < 20; ++i) {
    out += "<tr><td>";
    html_text(out, order[i]->name);
    out += "</td><td>" + bytes_text(order[i]->before) + "</td><td>" + bytes_text(order[i]->after) + "</td><td>" +
           bytes_text(order[i]->before - order[i]->after) + "</td></tr>\n";
  }
  return out + "</table>\n";
}

const char* const STYLE = R"(
body{font:14px sans-serif;margin:16px;color:#222}
h1{font-size:20px;margin:0 0 8px}
.maps{display:flex;gap:24px;align-items:flex-end;flex-wrap:wrap}
.map{position:relative;border:1px solid #555;background:#fff}
.map div{position:absolute;box-sizing:border-box;border:1px solid #fff;overflow:hidden;font-size:11px;
  color:#111;cursor:pointer;white-space:nowrap}
.map .g{border:2px solid #222;cursor:default;color:#fff;font-weight:bold}
#panel{margin-top:16px;padding:8px;border:1px solid #aaa;min-height:60px}
#panel li{cursor:pointer;word-break:break-all}
#panel pre{white-space:pre-wrap;word-break:break-all}
table{border-collapse:collapse;margin-top:12px}
td,th{border:1px solid #bbb;padding:2px 8px;text-align:right}
td:first-child,th:first-child{text-align:left}
.gone{color:#a00}
)";

// Squarified treemaps of the groups, each holding its objects; a click on
// an object lists its sections, a click on a section that stays shows the
// chain that keeps it.
const char* const SCRIPT = R"(
function rows(a,n){const r=[];for(let i=0;i<a.length;i+=n)r.push(a.slice(i,i+n));return r}
const G=rows(groups,3).map((g,i)=>({i,name:g[0],before:g[1],after:g[2]}));
const O=rows(objects,4).map((o,i)=>({i,name:o[0],group:o[1],before:o[2],after:o[3]}));
const S=rows(sections,7).map((s,i)=>({i,name:s[0],size:s[1],object:s[2],stays:s[3],parent:s[4],start:s[5],listed:s[6]}));
const hue=i=>(i*137.508)%360;
function fmt(b){return b>=1048576?(b/1048576).toFixed(1)+' MiB':b>=1024?(b/1024).toFixed(1)+' KiB':b+' bytes'}
function worst(row,side){let s=0,mx=0,mn=Infinity;for(const r of row){s+=r.a;mx=Math.max(mx,r.a);mn=Math.min(mn,r.a)}
  return Math.max(side*side*mx/(s*s),s*s/(side*side*mn))}
function squarify(items,x,y,w,h){const out=[];let rest=items.filter(i=>i.a>0).sort((p,q)=>q.a-p.a);
  const total=rest.reduce((t,i)=>t+i.a,0);if(!total)return out;const k=w*h/total;rest=rest.map(i=>({...i,a:i.a*k}));
  while(rest.length){const side=Math.min(w,h);let row=[rest[0]],i=1;
    while(i<rest.length&&worst(row.concat([rest[i]]),side)<=worst(row,side)){row.push(rest[i]);i++}
    rest=rest.slice(i);const s=row.reduce((t,r)=>t+r.a,0);
    if(w>=h){const cw=s/h;let cy=y;for(const r of row){const ch=r.a/cw;out.push({...r,x,y:cy,w:cw,h:ch});cy+=ch}x+=cw;w-=cw}
    else{const rh=s/w;let cx=x;for(const r of row){const cw=r.a/rh;out.push({...r,x:cx,y,w:cw,h:rh});cx+=cw}y+=rh;h-=rh}}
  return out}
function box(parent,r,cls,text,color){const d=document.createElement('div');if(cls)d.className=cls;
  d.style.left=r.x+'px';d.style.top=r.y+'px';d.style.width=Math.max(r.w,0)+'px';d.style.height=Math.max(r.h,0)+'px';
  d.style.background=color;d.title=text;if(r.w>40&&r.h>12)d.textContent=text;parent.appendChild(d);return d}
function draw(id,key,w,h){const m=document.getElementById(id);m.style.width=w+'px';m.style.height=h+'px';
  for(const g of squarify(G.map(g=>({g,a:g[key]})),0,0,w,h)){
    box(m,g,'g',g.g.name+' '+fmt(g.g[key]),'hsl('+hue(g.g.i)+',55%,35%)');
    const inner=squarify(O.filter(o=>o.group==g.g.i).map(o=>({o,a:o[key]})),g.x+2,g.y+14,Math.max(g.w-4,0),Math.max(g.h-16,0));
    for(const o of inner){const d=box(m,o,'',o.o.name+' '+fmt(o.o[key]),'hsl('+hue(o.o.group)+',60%,'+(62+(o.o.i%5)*5)+'%)');
      d.onclick=()=>show(o.o)}}}
function chain(s){const lines=[];let at=s;const seen=new Set();
  while(at&&!seen.has(at.i)){seen.add(at.i);lines.push(at.name+' ('+O[at.object].name+')');
    if(at.start>=0){lines.push(starts[at.start]);break}at=at.parent>=0?S[at.parent]:null}
  return lines.reverse()}
function why(s,li){const pre=document.createElement('pre');pre.className='chain';
  pre.textContent=s.stays?chain(s).join('\n'):'removed: nothing reaches it';li.appendChild(pre);li.onclick=null}
function show(o,open){const p=document.getElementById('panel');p.innerHTML='';
  const h=document.createElement('b');h.textContent=o.name+' ('+G[o.group].name+'): '+fmt(o.before)+' before, '+fmt(o.after)+' after';
  p.appendChild(h);const ul=document.createElement('ul');
  for(const s of S.filter(s=>s.object==o.i&&s.listed).sort((a,b)=>b.size-a.size)){
    const li=document.createElement('li');li.textContent=s.name+' '+fmt(s.size)+(s.stays?'':' (removed)');
    if(!s.stays)li.className='gone';
    li.onclick=()=>why(s,li);ul.appendChild(li);if(s===open)why(s,li)}
  p.appendChild(ul)}
const before=G.reduce((t,g)=>t+g.before,0),after=G.reduce((t,g)=>t+g.after,0);
const W=560,H=420;draw('before','before',W,H);
const f=before?Math.sqrt(after/before):0;draw('after','after',Math.round(W*f),Math.round(H*f));
// "#why=SECTION" opens that section's chain, so that a chain can be linked to.
if(location.hash.startsWith('#why=')){const name=decodeURIComponent(location.hash.slice(5));
  const s=S.find(s=>s.listed&&s.name==name);if(s)show(O[s.object],s)}
)";

}  // namespace

link_report collect_report(const analysis& run, const link_plan& plan, const std::string& output,
                           const std::string& untouched) {
  link_report report;
  report.output = output;
  report.untouched = untouched;
  section_index index(run, report);
  std::vector<std::pair<node_id, int64_t>> kept;
  for (uint32_t i = 0; i < run.objects.size(); ++i) {
    const object_file* obj = run.objects[i];
    if (!obj->analysed) continue;
    link_report::object& o = report.objects[index.object_of(i)];
    link_report::group& g = report.groups[o.group];
    for (size_t k = 0; k < obj->section_count(); ++k) {
      node_id n = obj->node_at(k);
      const coff::section& s = obj->coff.sections()[k];
      if (!in_image(run, n, s)) continue;
      bool stay = plan.keeps(*obj, k);
      int64_t at = index.add(n, true);
      report.sections[static_cast<size_t>(at)].stays = stay;
      o.before += s.size;
      g.before += s.size;
      if (!stay) continue;
      o.after += s.size;
      g.after += s.size;
      kept.emplace_back(n, at);
    }
  }
  if (untouched.empty()) add_chains(run, report, index, kept);
  return report;
}

std::string html_page(const link_report& r) {
  uint64_t before = 0, after = 0;
  for (const auto& g : r.groups) {
    before += g.before;
    after += g.after;
  }
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>sectrim: ";
  html_text(out, r.output);
  out += std::string("</title><style>") + STYLE + "</style></head><body>\n<h1>sectrim: ";
  html_text(out, r.output);
  out += "</h1>\n<p id=\"totals\">Code and data of the inputs: " + bytes_text(before) + " before sectrim, " +
         bytes_text(after) + " after; " + bytes_text(before - after) + " removed.";
  if (!r.untouched.empty()) {
    out += " The objects were linked untouched: ";
    html_text(out, r.untouched);
    out += ".";
  }
  out += " Click an object for its sections, a section for what keeps it.</p>\n";
  out += "<div class=\"maps\"><div><p>Before</p><div class=\"map\" id=\"before\"></div></div>"
         "<div><p>After (the same scale)</p><div class=\"map\" id=\"after\"></div></div></div>\n"
         "<div id=\"panel\">Click an object in a map.</div>\n";
  out += largest_table(r);
  out += "<script>\n" + report_data(r) + SCRIPT + "</script>\n</body></html>\n";
  return out;
}

bool write_report(const std::string& path, const link_report& report, std::string& error) {
  std::string page = html_page(report);
  std::FILE* out = open_file(path, "wb");
  if (!out) {
    error = std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(page.data(), 1, page.size(), out) == page.size();
  ok = std::fclose(out) == 0 && ok;
  if (!ok) error = "could not write it whole";
  return ok;
}
