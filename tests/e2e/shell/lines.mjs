// Page script text shared by tests whose page waits for the program's output:
// linesReach(n) resolves once the test server's /lines answers at least n.
// (A navigation that starts stops the document's requests, so it asks again.)
export const linesReachScript = `function linesReach(n) {
      return new Promise(function (resolve) {
        (function ask() {
          fetch('/lines').then(function (r) { return r.json(); }).then(function (a) {
            if (a.lines >= n) resolve(); else setTimeout(ask, 100);
          }, function () { setTimeout(ask, 100); });
        })();
      });
    }`;
