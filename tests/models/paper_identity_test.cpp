#include "models/paper_identity.h"

#include <gtest/gtest.h>

namespace lumenor {
namespace {

EntryView article(std::string id, std::optional<std::string> link) {
  EntryView entry;
  entry.id = std::move(id);
  entry.link = std::move(link);
  return entry;
}

TEST(PaperIdentity, KeysComeFromTheLinkAndTheId) {
  struct Case {
    const char* id;
    std::optional<std::string> link;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      // A DOI in a publisher's path, in an id, and in doi.org links of either scheme and case.
      {"tag:wiley,1", "https://onlinelibrary.wiley.com/doi/10.1002/ANIE.202301234", {"doi:10.1002/anie.202301234"}},
      {"doi:10.1038/s41586-024-0001-2", std::nullopt, {"doi:10.1038/s41586-024-0001-2"}},
      {"x", "https://doi.org/10.1000/ABC/", {"doi:10.1000/abc"}},
      {"x", "HTTP://DX.DOI.ORG/10.1000/abc", {"doi:10.1000/abc"}},
      {"x", "https://journal.example/article?doi=10.5555/12345678", {"doi:10.5555/12345678"}},
      {"x", "https://pubs.acs.org/doi/abs/10.1021/jacs.3c01234?src=rss#top", {"doi:10.1021/jacs.3c01234"}},
      {"10.1000/xyz123", std::nullopt, {"doi:10.1000/xyz123"}},
      // arXiv identifiers with and without a version, in every form arXiv writes them.
      {"oai:arXiv.org:2401.12345v2", "http://arxiv.org/abs/2401.12345v2", {"arxiv:2401.12345"}},
      {"x", "https://arxiv.org/pdf/2401.12345", {"arxiv:2401.12345"}},
      {"arXiv:0704.0001v1", std::nullopt, {"arxiv:0704.0001"}},
      {"x", "http://arxiv.org/abs/hep-th/9901001v3", {"arxiv:hep-th/9901001"}},
      {"x", "https://arxiv.org/abs/math.GT/0309136", {"arxiv:math.gt/0309136"}},
      {"x", "https://doi.org/10.48550/arXiv.2401.12345", {"arxiv:2401.12345"}},
      // A journal version that names its preprint carries both.
      {"doi:10.1103/PhysRevD.1.1", "https://arxiv.org/abs/2401.00001", {"doi:10.1103/physrevd.1.1", "arxiv:2401.00001"}},
      // No identifier: ordinary links, short numbers, a bare resolver.
      {"urn:uuid:1", "https://example.com/news/2024/10/item", {}},
      {"x", "https://doi.org/", {}},
      {"x", "https://example.com/v10.12/a", {}},
      {"x", "https://arxiv.org/abs/", {}},
      {"x", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.link.value_or("(no link)"));
    EXPECT_EQ(paper_keys(article(c.id, c.link)), c.keys);
  }
}

TEST(PaperIdentity, TheSameIdentifierInLinkAndIdIsOneKey) {
  EXPECT_EQ(paper_keys(article("https://doi.org/10.1000/A", "https://doi.org/10.1000/a")),
            std::vector<std::string>{"doi:10.1000/a"});
}

}  // namespace
}  // namespace lumenor
