"""scripts/check-layers: the build's guard against includes that point up."""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(os.environ.get('TARVEX_SOURCE_DIR', pathlib.Path(__file__).parents[2]))
SCRIPT = SOURCE / 'scripts' / 'check-layers'


def run_check(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True,
                          text=True, timeout=60)


class CheckLayers(unittest.TestCase):
    def test_the_tree_itself_passes(self):
        r = run_check(SOURCE)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_each_include_is_judged_by_the_layer_order(self):
        # file, what it includes, the tree path that names, refused
        cases = [
            ('daemon/upstream/a.cc', '"daemon/session/wire.h"', None, False),
            ('daemon/session/a.cc', '"daemon/session/wire.h"', None, False),
            ('daemon/session/a.cc', '"wire.h"', None, False),
            ('daemon/socks/a.cc', '"daemon/upstream/upstream.h"', None, False),
            ('daemon/socks/a.cc', '"../upstream/upstream.h"', None, False),
            ('daemon/config/a.cc', '"common/base64.h"', None, False),
            ('daemon/config/a.cc', '"tarvex_ext.h"', None, False),
            ('tools/a.cc', '"daemon/frame/process.h"', None, False),
            ('daemon/session/a.cc', '"daemon/socks/client.h"', None, True),
            # Other spellings of the same upward include.
            ('daemon/session/a.cc', '<daemon/socks/client.h>', 'daemon/socks/client.h', True),
            ('daemon/session/a.cc', '"../socks/client.h"', 'daemon/socks/client.h', True),
            ('daemon/session/a.cc', '"./../socks/../socks/client.h"', 'daemon/socks/client.h',
             True),
            ('daemon/upstream/a.h', '"daemon/socks/request.h"', None, True),
            ('daemon/log/a.cc', '"daemon/session/client_record.h"', None, True),
            ('daemon/config/a.cc', '"daemon/control/control.h"', None, True),
            ('daemon/socks/a.cc', '"daemon/mapper/mapper.h"', None, True),
            # The codec stays pure; the ways out of a request are peers.
            ('daemon/session/a.cc', '"daemon/wire/wire_codec.h"', None, False),
            ('daemon/wire/a.cc', '"daemon/platform/net.h"', None, True),
            ('daemon/wire/a.cc', '"daemon/session/client_record.h"', None, True),
            ('daemon/direct/a.cc', '"daemon/upstream/upstream.h"', None, True),
            ('daemon/relay/a.cc', '"daemon/access/rules.h"', None, False),
            ('daemon/listen/a.cc', '"daemon/access/rules.h"', None, True),
            ('daemon/mapper/a.cc', '"daemon/socks/client.h"', None, True),
            ('daemon/newlayer/a.cc', '"daemon/log/log.h"', None, True),
            ('common/a.cc', '"daemon/platform/net.h"', None, True),
            ('common/a.cc', '"../daemon/platform/net.h"', 'daemon/platform/net.h', True),
            ('probe/a.cc', '"common/sha256.h"', None, True),
            ('probe/a.cc', '"../common/sha256.h"', 'common/sha256.h', True),
        ]
        for src, include, target, refused in cases:
            with self.subTest(src=src, include=include), tempfile.TemporaryDirectory() as tmp:
                root = pathlib.Path(tmp)
                (root / 'daemon').mkdir()
                shutil.copy(SOURCE / 'daemon' / 'LAYERS', root / 'daemon' / 'LAYERS')
                path = root / src
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(f'#include <cstdint>\n#include {include}\n')
                r = run_check(root)
                self.assertEqual(r.returncode, 1 if refused else 0, r.stderr)
                if refused:
                    named = target or include.strip('"')
                    self.assertIn(f'{src}:2: includes "{named}"', r.stderr)


if __name__ == '__main__':
    unittest.main()
