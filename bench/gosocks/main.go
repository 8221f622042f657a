// bench-gosocks: a SOCKS5 server made of the armon/go-socks5 library and
// nothing else, a peer of the relay benchmark. The library relays each
// direction with io.Copy between the two TCP connections, which Go turns
// into splice(2) through a pipe, on goroutines over epoll.
package main

import (
	"flag"
	"log"
	"net"
	"os"
	"strings"
	"time"

	socks5 "github.com/armon/go-socks5"
)

func main() {
	addr := flag.String("listen", "127.0.0.1:1080", "address and port to listen on")
	login := flag.String("login", "", "USER:PASSWORD every client must give (none: no authentication)")
	flag.Parse()

	conf := &socks5.Config{Logger: log.New(os.Stderr, "", log.LstdFlags)}
	if user, pass, ok := strings.Cut(*login, ":"); ok {
		conf.Credentials = socks5.StaticCredentials{user: pass}
	}
	server, err := socks5.New(conf)
	if err != nil {
		log.Fatal(err)
	}
	l, err := net.Listen("tcp", *addr)
	if err != nil {
		log.Fatal(err)
	}
	// An accept that fails (out of descriptors, say) is retried after a
	// pause that doubles up to a second, as net/http does, instead of ending
	// the server the way the library's own Serve would.
	const first = 5 * time.Millisecond
	pause := first
	for {
		conn, err := l.Accept()
		if err != nil {
			log.Printf("accept: %v; retrying in %v", err, pause)
			time.Sleep(pause)
			if pause *= 2; pause > time.Second {
				pause = time.Second
			}
			continue
		}
		pause = first
		go server.ServeConn(conn)
	}
}
