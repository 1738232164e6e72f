#include "platform/prom/prom.h"

#include <algorithm>
#include <exception>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "platform/prom/text_format.h"
#include "platform/prom/validate.h"

namespace platform::prom {
namespace {

using DescMap = std::map<std::string, std::shared_ptr<const Desc>>;

// Name and constant labels: what tells two descriptors apart.
std::string DescId(const Desc& d) {
  std::string id = d.fq_name();
  for (const auto& [name, value] : d.const_labels()) {
    id += '\0';
    id += name;
    id += '\0';
    id += value;
  }
  return id;
}

std::set<std::string_view> LabelNames(const Desc& d) {
  std::set<std::string_view> names(d.variable_labels().begin(), d.variable_labels().end());
  for (const auto& [name, value] : d.const_labels()) names.insert(name);
  return names;
}

class DescCollector final : public DescSink {
 public:
  void Send(std::shared_ptr<const Desc> desc) override { descs.push_back(std::move(desc)); }
  std::vector<std::shared_ptr<const Desc>> descs;
};

// Receives the samples of one gather and files them into families.
class Gatherer final : public MetricSink {
 public:
  // Samples from now on belong to a collector with these descriptors (null:
  // unchecked).
  void SetDescribed(const DescMap* described) { described_ = described; }

  void Send(Metric m) override {
    if (platform::Error err = CheckMetric(m)) {
      errors_.push_back(fmt::format("collected metric is invalid: {}", err.message()));
      return;
    }
    const Desc& d = *m.desc;
    if (described_ != nullptr && !described_->contains(DescId(d))) {
      errors_.push_back(fmt::format(
          "collected metric {:?} has a descriptor its collector did not describe", d.fq_name()));
      return;
    }
    auto [it, fresh] = families_.try_emplace(d.fq_name());
    MetricFamily& f = it->second;
    if (fresh) {
      f.name = d.fq_name();
      f.help = d.help();
      f.type = m.type;
    } else if (f.help != d.help() || f.type != m.type) {
      errors_.push_back(fmt::format(
          "collected metric {:?} disagrees with an earlier sample of that name on help or type",
          d.fq_name()));
      return;
    }
    Sample& s = f.samples.emplace_back();
    s.value = m.value;
    s.histogram = std::move(m.histogram);
    s.labels = d.const_labels();
    for (std::size_t i = 0; i < m.label_values.size(); ++i) {
      s.labels.emplace(d.variable_labels()[i], std::move(m.label_values[i]));
    }
  }

  void RecordError(std::string message) { errors_.push_back(std::move(message)); }

  platform::Result<std::vector<MetricFamily>> Finish() {
    std::vector<MetricFamily> out;
    out.reserve(families_.size());
    for (auto& [name, family] : families_) {
      auto by_labels = [](const Sample& a, const Sample& b) { return a.labels < b.labels; };
      std::stable_sort(family.samples.begin(), family.samples.end(), by_labels);
      auto dup =
          std::adjacent_find(family.samples.begin(), family.samples.end(),
                             [](const Sample& a, const Sample& b) { return a.labels == b.labels; });
      if (dup != family.samples.end()) {
        std::string series;
        AppendSeries(series, name, dup->labels);
        errors_.push_back(fmt::format(
            "collected metric {} was collected before with the same name and label values",
            series));
      }
      out.push_back(std::move(family));
    }
    if (errors_.empty()) return out;
    std::string text = fmt::format("{} error(s) occurred:", errors_.size());
    for (const std::string& e : errors_) text += "\n* " + e;
    return platform::Error(std::move(text));
  }

 private:
  const DescMap* described_ = nullptr;
  // Ordered by name in byte order; a family exists only once a sample came.
  std::map<std::string, MetricFamily, std::less<>> families_;
  std::vector<std::string> errors_;
};

}  // namespace

platform::Error Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return platform::Error("cannot register a null collector");
  DescCollector sink;
  try {
    collector->Describe(sink);
  } catch (const std::exception& e) {
    return platform::Error(fmt::format("collector failed to describe itself: {}", e.what()));
  }
  if (sink.descs.empty()) {
    std::lock_guard lock(mu_);
    entries_.push_back(Entry{std::move(collector), nullptr});
    return {};
  }

  auto described = std::make_shared<DescMap>();
  std::lock_guard lock(mu_);
  auto conflicts = [&](const Desc& d) {
    auto clash = [&](const DescMap& m) {
      return std::any_of(m.begin(), m.end(), [&](const auto& kv) {
        const Desc& o = *kv.second;
        return o.fq_name() == d.fq_name() &&
               (o.help() != d.help() || LabelNames(o) != LabelNames(d));
      });
    };
    if (clash(*described)) return true;
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.described && clash(*e.described); });
  };
  for (const auto& d : sink.descs) {
    if (!d) return platform::Error("collector described a null descriptor");
    if (d->error()) return platform::Error::Wrap("descriptor is invalid: ", d->error());
    std::string id = DescId(*d);
    bool taken = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.described && e.described->contains(id);
    });
    if (taken) {
      return platform::Error(
          fmt::format("duplicate metrics collector registration attempted: descriptor {:?} exists",
                      d->fq_name()));
    }
    if (conflicts(*d)) {
      return platform::Error(fmt::format(
          "a previously registered descriptor named {:?} has different label names or help",
          d->fq_name()));
    }
    if (!described->emplace(std::move(id), d).second) {
      return platform::Error(fmt::format(
          "descriptor {:?} described twice with the same constant labels", d->fq_name()));
    }
  }
  entries_.push_back(Entry{std::move(collector), std::move(described)});
  return {};
}

platform::Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<Entry> snapshot;
  {
    std::lock_guard lock(mu_);
    snapshot = entries_;
  }
  Gatherer gatherer;
  for (const Entry& e : snapshot) {
    gatherer.SetDescribed(e.described.get());
    try {
      e.collector->Collect(gatherer);
    } catch (const std::exception& ex) {
      gatherer.RecordError(fmt::format("collector failed: {}", ex.what()));
    }
  }
  return gatherer.Finish();
}

}  // namespace platform::prom
