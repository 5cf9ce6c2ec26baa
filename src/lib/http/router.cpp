/*
 * Stores route patterns in a tree with one node per path segment and serves requests by walking
 * it. Handle and Mount only record registrations at an endpoint; Build turns them into one ready
 * handler per method, after which the tree takes no more routes. A mounted router has a tree of
 * its own and becomes a handler in the outer tree, which passes it the rest of the path. A group
 * writes into its parent's tree and adds only its own middleware.
 */
#include "lib/http/router.h"

#include <stdexcept>

#include "lib/http/request.h"
#include "lib/http/response.h"

namespace http {

namespace {

// ParseMethod and MethodName convert by index, so the order must match the enumerators of Method.
constexpr std::array<std::string_view, MethodCount> methodNames = {
    "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};

}  // namespace

std::optional<Method> ParseMethod(std::string_view name) {
  for (std::size_t i = 0; i < MethodCount; ++i)
    if (methodNames[i] == name) return static_cast<Method>(i);
  return std::nullopt;
}

std::string_view MethodName(Method m) { return methodNames[static_cast<std::size_t>(m)]; }

namespace detail {

// Registrations hold the routes until Build, which moves them into Handlers and empties the list.
struct RouteEndpoint {
  struct Registration {
    int Method;  // -1: every method (a mount)
    Handler Direct;
    Router* Mounted = nullptr;
    std::vector<Middleware> Wrappers;  // outermost first
  };
  std::vector<Registration> Registrations;

  // Filled by Build().
  std::array<Handler, MethodCount> Handlers;
  // Bit i is set when Handlers[i] is filled; take() tests it before a slot is called.
  std::uint16_t Methods = 0;
  bool Mount = false;
};

// A node has at most one parameter child, so patterns that share a position must share the
// parameter's name. A trailing "/" is a literal child with empty text.
struct RouteNode {
  std::vector<std::pair<std::string, std::unique_ptr<RouteNode>>> Literals;
  std::unique_ptr<RouteNode> Param;
  std::string ParamName;
  std::unique_ptr<RouteEndpoint> End;       // a pattern ends here
  std::unique_ptr<RouteEndpoint> CatchAll;  // a pattern ends here with "/*"

  RouteNode* literal(std::string_view seg) const {
    for (auto& [text, child] : Literals)
      if (text == seg) return child.get();
    return nullptr;
  }
};

struct RouteTree {
  RouteNode Root;
  std::vector<Middleware> Uses;
  std::vector<std::unique_ptr<Router>> Children;  // mounted routers and groups, kept in place
  // Built stays set, so that a router mounted under three patterns builds its tree once; Building
  // is set only during the walk and exposes a router that reaches itself.
  bool Built = false;
  bool Building = false;
};

}  // namespace detail

using detail::RouteEndpoint;
using detail::RouteNode;
using detail::RouteTree;

namespace {

struct Match {
  const RouteEndpoint* Endpoint = nullptr;
  std::string_view Rest;  // what a catch-all took
  bool CatchAll = false;
  std::uint16_t Allowed = 0;
};

// Takes the endpoint when it serves the method; otherwise notes the methods it accepts.
bool take(const RouteEndpoint* e, int method, Match& m) {
  if (!e) return false;
  if (e->Methods >> method & 1) {
    m.Endpoint = e;
    return true;
  }
  m.Allowed |= e->Methods;
  return false;
}

// Matches `r`, the path after a "/", below node `n`: literal, then parameter, then catch-all,
// going back to the next candidate when a branch fails. Parameters are pushed onto the request
// on the way down and removed again when their branch fails.
bool find(const RouteNode& n, std::string_view r, int method, Request& req, Match& m) {
  // With POST at "/users/me" and GET at "/users/{id}", GET /users/me fails on the literal branch,
  // which notes POST in Allowed, and is then served by the parameter branch.
  std::size_t slash = r.find('/');
  bool last = slash == std::string_view::npos;
  std::string_view seg = last ? r : r.substr(0, slash);
  std::string_view tail = last ? std::string_view{} : r.substr(slash + 1);

  if (const RouteNode* c = n.literal(seg)) {
    if (last ? take(c->End.get(), method, m) : find(*c, tail, method, req, m)) return true;
  }
  // An empty last segment does not bind: "/users/" misses "/users/{id}". An empty segment in the
  // middle does, with an empty value.
  if (n.Param && !(last && seg.empty())) {
    std::size_t mark = req.ParamCount();
    req.PushParam(n.ParamName, seg);
    if (last ? take(n.Param->End.get(), method, m) : find(*n.Param, tail, method, req, m))
      return true;
    req.PopParams(mark);
  }
  if (take(n.CatchAll.get(), method, m)) {
    m.Rest = r;
    m.CatchAll = true;
    return true;
  }
  return false;
}

boost::asio::awaitable<void> lookup(const RouteTree* tree, ResponseWriter& w, Request& req) {
  auto method = ParseMethod(req.Method());
  if (!method) {
    w.WriteHeader(405);
    co_return;
  }
  int mi = static_cast<int>(*method);
  std::string_view path = req.RoutePath();
  // Parameters below this mark were pushed by outer routers and must survive a failed match here.
  std::size_t mark = req.ParamCount();
  Match m;
  if (path.empty() || path[0] != '/' || !find(tree->Root, path.substr(1), mi, req, m)) {
    req.PopParams(mark);
    // A non-zero mask means the path exists under other methods, hence 405 with one Allow field
    // for each; otherwise the answer is 404.
    if (m.Allowed != 0) {
      for (std::size_t i = 0; i < MethodCount; ++i)
        if (m.Allowed >> i & 1) w.Header().insert(boost::beast::http::field::allow, methodNames[i]);
      w.WriteHeader(405);
      co_return;
    }
    WriteError(w, "404 page not found", 404);
    co_return;
  }
  // For a mount at "/api", "/api/users" leaves Rest "users". The byte before it is the "/" that
  // find() was called behind, so the inner router sees "/users"; "/api" and "/api/" both give "/".
  if (m.Endpoint->Mount) {
    // The rest after the prefix, with the "/" before it; "/" when nothing is left.
    req.SetRoutePath(m.CatchAll && !m.Rest.empty()
                         ? std::string_view(m.Rest.data() - 1, m.Rest.size() + 1)
                         : std::string_view("/"));
  }
  co_await m.Endpoint->Handlers[static_cast<std::size_t>(mi)](w, req);
}

Handler wrap(Handler h, const std::vector<Middleware>& wrappers) {
  // Wrapped from the last to the first, so {A, B} yields A(B(h)) and A runs first.
  for (auto it = wrappers.rbegin(); it != wrappers.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

void buildNode(RouteNode& n);

void buildEndpoint(RouteEndpoint* e) {
  if (!e) return;
  for (auto& r : e->Registrations) {
    // A mounted router is built here, as part of the outer Build, so routes can be added to it
    // until then.
    Handler inner = r.Mounted ? r.Mounted->Build() : r.Direct;
    Handler h = wrap(std::move(inner), r.Wrappers);
    if (r.Method < 0) {
      e->Mount = true;
      // A mount accepts each method, so the inner router decides between 404 and 405. Handle and
      // Mount keep its endpoint free of other registrations.
      e->Methods = (1u << MethodCount) - 1;
      for (auto& slot : e->Handlers) slot = h;
    } else {
      e->Methods |= 1u << r.Method;
      e->Handlers[static_cast<std::size_t>(r.Method)] = std::move(h);
    }
  }
  e->Registrations.clear();
}

void buildNode(RouteNode& n) {
  buildEndpoint(n.End.get());
  buildEndpoint(n.CatchAll.get());
  for (auto& [text, child] : n.Literals) buildNode(*child);
  if (n.Param) buildNode(*n.Param);
}

}  // namespace

// Methods work through tree_; owned_ is what keeps the tree alive, and is null in a group.
Router::Router() : owned_(std::make_shared<RouteTree>()), tree_(owned_.get()) {}
Router::~Router() = default;
// The tree lives on the heap, so the tree_ pointers of its groups still hold after the router is
// moved into a mount.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// Middleware in Uses wraps the whole lookup and so also sees 404 and 405 answers; a group's
// middleware runs only once one of its routes has matched.
void Router::Use(Middleware mw) {
  if (hasRoutes_) throw std::logic_error("router: Use must come before the routes");
  if (isGroup_)
    groupMiddleware_.push_back(std::move(mw));
  else
    tree_->Uses.push_back(std::move(mw));
}

RouteEndpoint& Router::endpointFor(std::string_view pattern) {
  if (pattern.empty() || pattern[0] != '/')
    throw std::logic_error("router: pattern must begin with '/': " + std::string(pattern));
  // Build has already filled the slots, so a later registration would not reach them.
  if (tree_->Built) throw std::logic_error("router: routes added after Build");
  hasRoutes_ = true;
  RouteNode* n = &tree_->Root;
  std::string_view rest = pattern.substr(1);
  for (;;) {
    std::size_t slash = rest.find('/');
    bool last = slash == std::string_view::npos;
    std::string_view seg = last ? rest : rest.substr(0, slash);
    if (seg == "*") {
      if (!last)
        throw std::logic_error("router: '*' must end the pattern: " + std::string(pattern));
      if (!n->CatchAll) n->CatchAll = std::make_unique<RouteEndpoint>();
      return *n->CatchAll;
    }
    RouteNode* next;
    // Only a whole segment in braces is a parameter; "{id}.json" is stored as literal text.
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (!n->Param) {
        n->Param = std::make_unique<RouteNode>();
        n->ParamName = name;
      } else if (n->ParamName != name) {
        throw std::logic_error("router: parameter {" + std::string(name) + "} conflicts with {" +
                               n->ParamName + "} in " + std::string(pattern));
      }
      next = n->Param.get();
    } else {
      next = n->literal(seg);
      if (!next) {
        n->Literals.emplace_back(std::string(seg), std::make_unique<RouteNode>());
        next = n->Literals.back().second.get();
      }
    }
    n = next;
    if (last) {
      if (!n->End) n->End = std::make_unique<RouteEndpoint>();
      return *n->End;
    }
    rest = rest.substr(slash + 1);
  }
}

void Router::Handle(Method method, std::string_view pattern, Handler h) {
  if (!h) throw std::logic_error("router: empty handler for " + std::string(pattern));
  RouteEndpoint& e = endpointFor(pattern);
  for (auto& r : e.Registrations)
    if (r.Method == -1 || r.Method == static_cast<int>(method))
      throw std::logic_error("router: " + std::string(MethodName(method)) + " " +
                             std::string(pattern) + " registered twice");
  // Copies the group's middleware as it stands now; for a plain router that list is empty.
  e.Registrations.push_back({static_cast<int>(method), std::move(h), nullptr, groupMiddleware_});
}

void Router::Mount(std::string_view prefix, Router sub) {
  if (sub.isGroup_) throw std::logic_error("router: a group cannot be mounted");
  if (prefix.empty() || prefix.back() == '/')
    throw std::logic_error("router: mount prefix must not end in '/': " + std::string(prefix));
  tree_->Children.push_back(std::make_unique<Router>(std::move(sub)));
  Router* child = tree_->Children.back().get();
  std::string p(prefix);
  for (const std::string& pattern : {p, p + "/", p + "/*"}) {
    RouteEndpoint& e = endpointFor(pattern);
    if (!e.Registrations.empty())
      throw std::logic_error("router: mount at " + p + " conflicts with a route");
    e.Registrations.push_back({-1, nullptr, child, groupMiddleware_});
  }
}

Router& Router::Route(std::string_view prefix) {
  Mount(prefix, Router());
  // Mount has just appended the new router. Children holds pointers, so the reference outlives
  // growth of the list.
  return *tree_->Children.back();
}

Router& Router::Group() {
  auto g = std::make_unique<Router>();
  // The tree owns the group, so a shared pointer back to it would form a cycle; the group keeps
  // only the raw one.
  g->owned_.reset();
  g->tree_ = tree_;
  g->isGroup_ = true;
  g->groupMiddleware_ = groupMiddleware_;
  tree_->Children.push_back(std::move(g));
  // Closes Use on the parent: the group took a copy of its middleware and would miss later
  // additions.
  hasRoutes_ = true;
  return *tree_->Children.back();
}

Handler Router::Build() {
  if (isGroup_) throw std::logic_error("router: Build is called on the router, not a group");
  if (tree_->Building) throw std::logic_error("router: a router is mounted inside itself");
  if (!tree_->Built) {
    tree_->Building = true;
    buildNode(tree_->Root);
    tree_->Building = false;
    tree_->Built = true;
  }
  // The handler keeps the tree alive; the tree does not keep the handler, so nothing cycles.
  const RouteTree* tree = tree_;
  Handler h = [tree, keep = owned_](ResponseWriter& w, Request& req) {
    return lookup(tree, w, req);
  };
  // Applied on each call, so a router mounted under three patterns has its middleware wrapped
  // three times around the same tree.
  return wrap(std::move(h), tree_->Uses);
}

}  // namespace http
