#include "ide/webview/webview_page_scripts.h"

#include "base/json.h"

namespace tamo::ide::page {

namespace {

std::string lit(std::string_view s) { return json::Literal(s); }

// The element description shared by queries and element info.
constexpr const char* kDescribeFn = R"js(function __d(el){
var r=el.getBoundingClientRect(),a={};
for(var i=0;i<el.attributes.length;i++)a[el.attributes[i].name]=el.attributes[i].value;
return {tag:el.tagName.toLowerCase(),id:el.id,classes:Array.from(el.classList),
text:(el.innerText||el.textContent||'').trim().replace(/\s+/g,' ').slice(0,500),attributes:a,
box:{x:r.x,y:r.y,width:r.width,height:r.height}};})js";

// The page's reference table: the same element keeps its reference across
// snapshots, and a reference to an element that left the page finds nothing.
constexpr const char* kRefTable =
    R"js((window.__tamoRefs||(window.__tamoRefs={n:0,byEl:new WeakMap(),byRef:new Map(),
find:function(r){var w=this.byRef.get(r),el=w&&w.deref();return el&&el.isConnected?el:null;},
ref:function(el){var r=this.byEl.get(el);if(!r){r='e'+(++this.n);this.byEl.set(el,r);this.byRef.set(r,new WeakRef(el));}return r;}})))js";

}  // namespace

std::string FindByRef(std::string_view ref) {
  return std::string(kRefTable) + ".find(" + lit(ref) + ")";
}

std::string Act(std::string_view find, std::string_view action) {
  return "(function(){var el=" + std::string(find) + ";if(!el)return false;" + std::string(action) +
         ";return true;})()";
}

std::string Describe(std::string_view find_all) {
  return "(function(){" + std::string(kDescribeFn) + "return " + std::string(find_all) +
         ".slice(0,100).map(__d);})()";
}

std::string ElementInfo(std::string_view find) {
  return "(function(){" + std::string(kDescribeFn) + "var el=" + std::string(find) +
         R"js(;if(!el)return false;var o=__d(el),s=getComputedStyle(el),r=el.getBoundingClientRect();
o.html=el.outerHTML.slice(0,2000);o.visible=s.display!=='none'&&s.visibility!=='hidden'&&(r.width>0||r.height>0);
o.inViewport=r.bottom>0&&r.right>0&&r.top<innerHeight&&r.left<innerWidth;
o.display=s.display;o.visibility=s.visibility;o.childCount=el.children.length;
o.parent=el.parentElement?el.parentElement.tagName.toLowerCase():null;
if('value' in el&&el.type!=='password')o.value=el.value;if('checked' in el)o.checked=el.checked;
if('disabled' in el)o.disabled=el.disabled;o.focused=document.activeElement===el;
o.scroll={top:el.scrollTop,left:el.scrollLeft,width:el.scrollWidth,height:el.scrollHeight};
return o;})())js";
}

std::string ComputedStyle(std::string_view find, const std::vector<std::string>& properties) {
  std::string list = "[";
  for (size_t i = 0; i < properties.size(); ++i) {
    if (i) list += ",";
    list += lit(properties[i]);
  }
  list += "]";
  return "(function(){var el=" + std::string(find) + ";if(!el)return false;var p=" + list +
         R"js(,s=getComputedStyle(el),o={};
if(p.length){p.forEach(function(n){var c=n.indexOf('-')<0?n.replace(/[A-Z]/g,function(x){return '-'+x.toLowerCase();}):n;o[n]=s.getPropertyValue(c);});}
else{for(var i=0;i<s.length;i++)o[s[i]]=s.getPropertyValue(s[i]);}
return o;})())js";
}

std::string ElementBox(std::string_view find, bool scroll) {
  return "(function(){var el=" + std::string(find) +
         ";if(!el)return false;var r=el.getBoundingClientRect(),m=false;" +
         (scroll ? "if(r.top<0||r.left<0||r.bottom>innerHeight||r.right>innerWidth){"
                   "el.scrollIntoView({block:'center',inline:'center'});m=true;r=el."
                   "getBoundingClientRect();}"
                 : "") +
         "return {x:r.left,y:r.top,right:r.right,bottom:r.bottom,scrolled:m};})()";
}

std::string DomTree(int64_t max_depth) {
  if (max_depth <= 0) max_depth = kDefaultTreeDepth;
  if (max_depth > kMaxTreeDepth) max_depth = kMaxTreeDepth;
  return "(function(){var max=" + std::to_string(max_depth) +
         R"js(,budget=10000;
function node(el,depth){budget--;var o={tag:el.tagName.toLowerCase()};if(el.id)o.id=el.id;
if(el.classList.length)o.classes=Array.from(el.classList);var t='';
for(var c=el.firstChild;c;c=c.nextSibling)if(c.nodeType===3)t+=c.nodeValue;t=t.trim().replace(/\s+/g,' ');
if(t)o.text=t.slice(0,200);var kids=el.children;
if(kids.length){if(depth>=max||budget<=0){o.childCount=kids.length;}
else{o.children=[];for(var i=0;i<kids.length;i++){if(budget<=0){o.truncated=true;break;}o.children.push(node(kids[i],depth+1));}}}
return o;}
return node(document.documentElement,1);})())js";
}

std::string Source() {
  return "(document.doctype?new XMLSerializer().serializeToString(document.doctype)+'\\n':'')+"
         "document.documentElement.outerHTML";
}

std::string Performance() {
  return R"js((function(){var n=performance.getEntriesByType('navigation')[0],m=performance.memory;
return {navigation:n?n.toJSON():null,
paint:performance.getEntriesByType('paint').map(function(e){return {name:e.name,startTime:e.startTime};}),
memory:m?{usedJSHeapSize:m.usedJSHeapSize,totalJSHeapSize:m.totalJSHeapSize,jsHeapSizeLimit:m.jsHeapSizeLimit}:null,
timeOrigin:performance.timeOrigin,now:performance.now()};})())js";
}

std::string Resources() {
  return R"js(performance.getEntriesByType('resource').map(function(e){return {name:e.name,
initiatorType:e.initiatorType,startTime:e.startTime,duration:e.duration,transferSize:e.transferSize,
encodedBodySize:e.encodedBodySize,decodedBodySize:e.decodedBodySize};}))js";
}

std::string Snapshot() {
  return "(function(){var R=" + std::string(kRefTable) + R"js(;
var ACT={button:1,link:1,textbox:1,searchbox:1,checkbox:1,radio:1,combobox:1,listbox:1,option:1,
slider:1,spinbutton:1,switch:1,tab:1,menuitem:1};
var NAMED={button:1,link:1,heading:1,option:1,listitem:1,cell:1,columnheader:1,tab:1,menuitem:1,label:1};
var INPUT={checkbox:'checkbox',radio:'radio',button:'button',submit:'button',reset:'button',image:'button',
range:'slider',number:'spinbutton',search:'searchbox',hidden:''};
function role(el){var r=el.getAttribute('role');if(r)return r.trim().split(/\s+/)[0];var t=el.tagName.toLowerCase();
switch(t){case 'a':return el.hasAttribute('href')?'link':'';case 'button':case 'summary':return 'button';
case 'input':{var y=(el.type||'text').toLowerCase();return y in INPUT?INPUT[y]:'textbox';}
case 'textarea':return 'textbox';case 'select':return el.multiple||el.size>1?'listbox':'combobox';
case 'option':return 'option';case 'img':return 'img';case 'h1':case 'h2':case 'h3':case 'h4':case 'h5':case 'h6':return 'heading';
case 'ul':case 'ol':return 'list';case 'li':return 'listitem';case 'nav':return 'navigation';case 'main':return 'main';
case 'header':return 'banner';case 'footer':return 'contentinfo';case 'form':return 'form';case 'table':return 'table';
case 'tr':return 'row';case 'td':return 'cell';case 'th':return 'columnheader';case 'dialog':return 'dialog';
case 'label':return 'label';case 'p':return 'paragraph';}
return el.isContentEditable&&!(el.parentElement&&el.parentElement.isContentEditable)?'textbox':'';}
function text(el){return (el.innerText||el.textContent||'').trim().replace(/\s+/g,' ').slice(0,200);}
function name(el,r){var v=el.getAttribute('aria-label');if(v&&v.trim())return v.trim();
v=el.getAttribute('aria-labelledby');if(v){var t=v.trim().split(/\s+/).map(function(id){var n=document.getElementById(id);return n?text(n):'';}).join(' ').trim();if(t)return t;}
if(el.labels&&el.labels.length)return Array.from(el.labels).map(text).join(' ').trim();
if(el.tagName==='IMG')return el.getAttribute('alt')||'';
if(el.tagName==='INPUT'&&/^(button|submit|reset)$/i.test(el.type))return el.value;
if(NAMED[r])return text(el);return (el.getAttribute('placeholder')||el.getAttribute('title')||'').trim();}
function hidden(el){if(el.hidden||el.getAttribute('aria-hidden')==='true')return true;var s=getComputedStyle(el);
return s.display==='none'||s.visibility==='hidden';}
var budget=5000;
function walk(el,out){if(budget<=0)return;var tg=el.tagName;if(tg==='SCRIPT'||tg==='STYLE'||tg==='NOSCRIPT'||tg==='TEMPLATE'||hidden(el))return;
var r=role(el),act=!!ACT[r]||el.hasAttribute('onclick')||(el.hasAttribute('tabindex')&&el.tabIndex>=0);
if(!r&&act)r='generic';var target=out;
if(r){budget--;var o={role:r},n=name(el,r);if(n)o.name=n;
if(r==='heading')o.level=+tg.charAt(1)||+(el.getAttribute('aria-level')||0)||undefined;
if(('value' in el)&&(tg==='INPUT'||tg==='TEXTAREA'||tg==='SELECT')&&r!=='checkbox'&&r!=='radio'&&r!=='button'){
o.value=el.type==='password'?(el.value?'********':''):el.value;}
var st=[];if(el.checked===true||el.getAttribute('aria-checked')==='true')st.push('checked');
if(el.disabled===true||el.getAttribute('aria-disabled')==='true')st.push('disabled');
if(el.getAttribute('aria-expanded')==='true')st.push('expanded');if(el.selected===true||el.getAttribute('aria-selected')==='true')st.push('selected');
if(document.activeElement===el)st.push('focused');if(el.required===true)st.push('required');if(st.length)o.state=st;
if(act)o.ref=R.ref(el);out.push(o);
if(NAMED[r]&&!el.children.length)return;o.children=[];target=o.children;}
for(var c=el.firstChild;c;c=c.nextSibling){if(c.nodeType===1)walk(c,target);
else if(c.nodeType===3&&!(r&&NAMED[r])){var t=c.nodeValue.trim().replace(/\s+/g,' ');if(t){budget--;target.push({role:'text',name:t.slice(0,200)});}}}
if(r&&o.children&&!o.children.length)delete o.children;}
var root={role:'document',name:document.title,url:location.href,children:[]};
if(document.body)walk(document.body,root.children);return root;})())js";
}

std::string SelectorPresent(std::string_view selector) {
  return "(function(){try{return {ok:document.querySelector(" + lit(selector) +
         ")!==null};}catch(e){return {bad:String(e&&e.message||e)};}})()";
}

std::string TextShown(std::string_view text) {
  return "({ok:!!document.body&&document.body.innerText.indexOf(" + lit(text) + ")>=0})";
}

}  // namespace tamo::ide::page
