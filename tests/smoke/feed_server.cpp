// Serves one small feed on 127.0.0.1 for the window smoke test; prints its
// URL, then serves until standard input closes or it is killed.

#include <httplib.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

int main() {
  // The first description holds escaped HTML, which an XML parser hands on as markup; the second
  // item has no author.
  const std::string feed =
      "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Smoke Journal</title>"
      "<link>https://journal.example/</link>"
      "<item><guid>smoke-1</guid><title>Perovskite cells that last [87%]</title>"
      "<description>&lt;p&gt;A stable &lt;b&gt;perovskite&lt;/b&gt; cell.&lt;/p&gt;</description>"
      "<author>Ada Lovelace</author><pubDate>Mon, 02 Jun 2025 10:00:00 GMT</pubDate></item>"
      "<item><guid>smoke-2</guid><title>Offshore wind at scale</title>"
      "<description>Turbines.</description><pubDate>Sun, 01 Jun 2025 10:00:00 GMT</pubDate></item>"
      "</channel></rss>";
  httplib::Server server;
  server.Get("/feed", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(feed, "application/rss+xml");
  });
  // The system picks a free port, bound before the URL is printed.
  int port = server.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks while serving, so it gets its own thread.
  std::thread serving([&] { server.listen_after_bind(); });
  std::printf("http://127.0.0.1:%d/feed\n", port);
  // Piped output is buffered, so without the flush a reader could wait for the URL indefinitely.
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  // Makes listen_after_bind return; without it the join would wait forever.
  server.stop();
  serving.join();
  return 0;
}
