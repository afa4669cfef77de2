#include "report/tree_view.h"

#include <algorithm>
#include <unordered_map>

#include "report/filter_extension.h"

namespace ferro::sim {
namespace {

std::shared_ptr<const NodeObjects> ObjectsOf(kernel::pnp::NodeStack stack) {
  auto objects = std::make_shared<NodeObjects>();
  objects->objects.reserve(stack.stack.size());
  for (const kernel::pnp::StackLevel& level : stack.stack) {
    objects->objects.push_back({static_cast<uint32_t>(reinterpret_cast<uintptr_t>(level.device)), stack.description});
    if (level.driver == "ferrofilt") objects->filters.push_back(level.device);
  }
  objects->node = std::move(stack.description);
  return objects;
}

// The nodes of `before` found by id, for a walk of the new view in tree order. Nodes keep their
// order in the tree (a bus's children are only ever added after the others or taken out), so
// the node looked for is the one after the last found, or a little further on past nodes gone;
// a node numbered above every earlier one is new. Only if the order is not kept are the earlier
// nodes indexed by id.
class EarlierNodes {
 public:
  explicit EarlierNodes(const TreeView& before) : before_(before.nodes) {
    for (const TreeNode& node : before_) highest_ = std::max(highest_, node.stamp.id);
  }

  // The earlier node with this id, or nullptr.
  const TreeNode* Find(kernel::pnp::NodeId id) {
    if (id > highest_) return nullptr;
    for (std::size_t at = next_; at < before_.size(); ++at) {
      if (before_[at].stamp.id == id) {
        next_ = at + 1;
        return &before_[at];
      }
    }
    if (by_id_.empty()) {
      for (std::size_t i = 0; i < before_.size(); ++i) by_id_.emplace(before_[i].stamp.id, i);
    }
    const auto found = by_id_.find(id);
    return found == by_id_.end() ? nullptr : &before_[found->second];
  }

 private:
  const std::vector<TreeNode>& before_;
  kernel::pnp::NodeId highest_ = 0;
  std::size_t next_ = 0;
  std::unordered_map<kernel::pnp::NodeId, std::size_t> by_id_;
};

}  // namespace

bool NodeObjects::operator==(const NodeObjects& other) const {
  if (node != other.node || filters != other.filters || objects.size() != other.objects.size()) return false;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (objects[i].object != other.objects[i].object || objects[i].node != other.objects[i].node) return false;
  }
  return true;
}

TreeStep TreeSince(const TreeView& before) {
  TreeStep step;
  const std::vector<kernel::pnp::NodeStamp> stamps = kernel::pnp::TreeStamps();
  step.tree.nodes.reserve(stamps.size());
  // A node that kept its stack has its objects where they were: only the stacks that changed,
  // and those of the nodes gone, are compared (each object is in one stack, so an object of an
  // unchanged stack is in none of them).
  std::vector<bool> kept(before.nodes.size(), false);
  std::vector<ObjectPlace> was, now;
  // Each node's earlier self, and the stacks to read again, read together.
  EarlierNodes earlier(before);
  std::vector<const TreeNode*> found_at;
  found_at.reserve(stamps.size());
  std::vector<kernel::pnp::NodeId> changed;
  for (const kernel::pnp::NodeStamp& stamp : stamps) {
    const TreeNode* found = earlier.Find(stamp.id);
    found_at.push_back(found);
    if (!found || found->stamp.changed != stamp.changed) changed.push_back(stamp.id);
  }
  std::vector<kernel::pnp::NodeStack> read = kernel::pnp::StacksOfNodes(changed);
  auto next_read = read.begin();
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    const kernel::pnp::NodeStamp& stamp = stamps[i];
    const TreeNode* found = found_at[i];
    std::shared_ptr<const NodeObjects> stack;
    if (found && found->stamp.changed == stamp.changed) {
      stack = found->stack;
    } else {
      stack = ObjectsOf(std::move(*next_read++));
      if (found && *found->stack == *stack) stack = found->stack;
    }
    if (found && found->stack == stack) {
      kept[static_cast<std::size_t>(found - before.nodes.data())] = true;
    } else {
      now.insert(now.end(), stack->objects.begin(), stack->objects.end());
    }
    step.tree.nodes.push_back({stamp, std::move(stack)});
  }
  for (std::size_t i = 0; i < before.nodes.size(); ++i) {
    if (!kept[i]) was.insert(was.end(), before.nodes[i].stack->objects.begin(), before.nodes[i].stack->objects.end());
  }
  // Each object is in one stack: with nothing to compare against, every object is placed, or
  // gone.
  if (was.empty()) {
    step.objects.placed = std::move(now);
  } else if (now.empty()) {
    for (const ObjectPlace& place : was) step.objects.gone.push_back(place.object);
  } else {
    step.objects = ObjectChangesBetween(was, now);
  }
  return step;
}

std::vector<ChildFilterView> ChildFilters(const TreeView& tree) {
  std::vector<ChildFilterView> filters;
  for (const TreeNode& node : tree.nodes) {
    for (PDEVICE_OBJECT device : node.stack->filters) {
      if (auto filter = ChildFilterViewOf(device, node.stack->node)) filters.push_back(std::move(*filter));
    }
  }
  return filters;
}

ObjectChanges ObjectChangesBetween(const std::vector<ObjectPlace>& before,
                                   const std::vector<ObjectPlace>& after) {
  // Most steps change a few stacks in the middle of the tree, or none: what both lists begin
  // and end with is the same, and only the rest is looked up. Each object is in one stack, so an
  // object of the unchanged ends is not in the middles.
  auto same = [](const ObjectPlace& a, const ObjectPlace& b) { return a.object == b.object && a.node == b.node; };
  std::size_t first = 0;
  while (first < before.size() && first < after.size() && same(before[first], after[first])) ++first;
  std::size_t before_end = before.size(), after_end = after.size();
  while (before_end > first && after_end > first && same(before[before_end - 1], after[after_end - 1])) {
    --before_end;
    --after_end;
  }
  ObjectChanges changes;
  std::unordered_map<uint32_t, const std::string*> was, now;
  was.reserve(before_end - first);
  now.reserve(after_end - first);
  for (std::size_t i = first; i < before_end; ++i) was.emplace(before[i].object, &before[i].node);
  for (std::size_t i = first; i < after_end; ++i) {
    const ObjectPlace& place = after[i];
    now.emplace(place.object, &place.node);
    auto found = was.find(place.object);
    if (found == was.end() || *found->second != place.node) changes.placed.push_back(place);
  }
  for (std::size_t i = first; i < before_end; ++i) {
    if (!now.count(before[i].object)) changes.gone.push_back(before[i].object);
  }
  return changes;
}

}  // namespace ferro::sim
