/* Observes a host window from outside, through the X server, for the window tests.
 *   xprobe state PID      JSON: {"found","mapped","focused","blur","title"} of the window of class
 *                         "Halvane" that PID or one of its descendants (the engine) owns
 *   xprobe unblur PID     removes the window's blur-behind hint (to see it set again)
 *   xprobe blur PID       sets the hint (to see it removed again)
 *   xprobe focus-none     moves the keyboard focus away from every window
 *   xprobe focus PID      gives the keyboard focus to PID's window
 *   xprobe windows PID    JSON: titles of the mapped windows that PID or its descendants own */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static Display *dpy;

/* Windows of other programs come and go while the tree is walked: ignore their errors. */
static int ignore_errors(Display *d, XErrorEvent *e) {
  (void)d;
  (void)e;
  return 0;
}

static int window_pid(Window w, long *pid) {
  Atom atom = XInternAtom(dpy, "_NET_WM_PID", False), type;
  int format;
  unsigned long n, after;
  unsigned char *data = NULL;
  if (XGetWindowProperty(dpy, w, atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) != Success ||
      !data || n == 0) {
    if (data) XFree(data);
    return 0;
  }
  *pid = (long)*(unsigned long *)data;
  XFree(data);
  return 1;
}

static int window_title(Window w, char *out, size_t size) {
  char *name = NULL;
  if (!XFetchName(dpy, w, &name) || !name) return 0;
  snprintf(out, size, "%s", name);
  XFree(name);
  return 1;
}

/* Whether process `pid` is `ancestor` or runs under it. */
static int descends_from(long pid, long ancestor) {
  for (int depth = 0; pid > 1 && depth < 64; depth++) {
    if (pid == ancestor) return 1;
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE *f = fopen(path, "r");
    if (!f) return 0;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    char *close = strrchr(buf, ')');
    if (!close || sscanf(close + 2, "%*c %ld", &pid) != 1) return 0;
  }
  return 0;
}

static int window_class_is(Window w, const char *klass) {
  XClassHint hint = {0};
  if (!XGetClassHint(dpy, w, &hint)) return 0;
  int match = hint.res_class && strcmp(hint.res_class, klass) == 0;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return match;
}

static Window find(Window root, long pid) {
  Window parent, *children = NULL, found = 0;
  unsigned int n = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return 0;
  for (unsigned int i = 0; i < n && !found; i++) {
    long p = 0;
    char title[256] = "";
    XWindowAttributes attr = {0};
    if (window_pid(children[i], &p) && descends_from(p, pid) && window_class_is(children[i], "Halvane") &&
        XGetWindowAttributes(dpy, children[i], &attr) && attr.class == InputOutput &&
        attr.width > 1) {
      found = children[i];
    } else {
      found = find(children[i], pid);
    }
  }
  if (children) XFree(children);
  return found;
}

static int is_ancestor(Window ancestor, Window w) {
  while (w && w != PointerRoot) {
    if (w == ancestor) return 1;
    Window root, parent, *children = NULL;
    unsigned int n;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    if (w == root) return 0;
    w = parent;
  }
  return 0;
}

/* The window's title: _NET_WM_NAME (UTF-8), else WM_NAME. */
static void any_title(Window w, char *out, size_t size) {
  Atom net = XInternAtom(dpy, "_NET_WM_NAME", False), utf8 = XInternAtom(dpy, "UTF8_STRING", False), type;
  int format;
  unsigned long n = 0, after;
  unsigned char *data = NULL;
  out[0] = 0;
  if (XGetWindowProperty(dpy, w, net, 0, 256, False, utf8, &type, &format, &n, &after, &data) == Success && data && n) {
    snprintf(out, size, "%s", (char *)data);
  } else {
    window_title(w, out, size);
  }
  if (data) XFree(data);
  for (char *c = out; *c; c++)
    if (*c == '"' || *c == '\\' || (unsigned char)*c < 0x20) *c = ' ';
}

static void list_windows(Window parent, long pid, int *first) {
  Window root, up, *children = NULL;
  unsigned int n = 0;
  if (!XQueryTree(dpy, parent, &root, &up, &children, &n)) return;
  for (unsigned int i = 0; i < n; i++) {
    long p = 0;
    XWindowAttributes attr = {0};
    if (window_pid(children[i], &p) && descends_from(p, pid) && XGetWindowAttributes(dpy, children[i], &attr) &&
        attr.map_state == IsViewable && attr.width > 1) {
      char title[256];
      any_title(children[i], title, sizeof title);
      printf("%s\"%s\"", *first ? "" : ",", title);
      *first = 0;
    }
    list_windows(children[i], pid, first);
  }
  if (children) XFree(children);
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "xprobe: cannot open display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  Window root = DefaultRootWindow(dpy);
  if (strcmp(argv[1], "focus-none") == 0) {
    XSetInputFocus(dpy, None, RevertToNone, CurrentTime);
    XSync(dpy, False);
    return 0;
  }
  if (argc < 3) return 2;
  long pid = atol(argv[2]);
  if (strcmp(argv[1], "windows") == 0) {
    int first = 1;
    printf("[");
    list_windows(root, pid, &first);
    printf("]\n");
    return 0;
  }
  Window w = find(root, pid);
  if (strcmp(argv[1], "state") == 0) {
    if (!w) {
      printf("{\"found\":false,\"mapped\":false,\"focused\":false,\"blur\":false,\"title\":\"\"}\n");
      return 0;
    }
    XWindowAttributes attr;
    XGetWindowAttributes(dpy, w, &attr);
    Window focus;
    int revert;
    XGetInputFocus(dpy, &focus, &revert);
    Atom blur = XInternAtom(dpy, "_KDE_NET_WM_BLUR_BEHIND_REGION", False), type = None;
    int format;
    unsigned long n, after;
    unsigned char *data = NULL;
    XGetWindowProperty(dpy, w, blur, 0, 16, False, AnyPropertyType, &type, &format, &n, &after, &data);
    if (data) XFree(data);
    char title[256] = "";
    window_title(w, title, sizeof title);
    printf("{\"found\":true,\"mapped\":%s,\"focused\":%s,\"blur\":%s,\"title\":\"%s\"}\n",
           attr.map_state == IsViewable ? "true" : "false", is_ancestor(w, focus) ? "true" : "false",
           type != None ? "true" : "false", title);
    return 0;
  }
  if (!w) {
    fprintf(stderr, "xprobe: no window of pid %ld\n", pid);
    return 1;
  }
  if (strcmp(argv[1], "unblur") == 0) {
    XDeleteProperty(dpy, w, XInternAtom(dpy, "_KDE_NET_WM_BLUR_BEHIND_REGION", False));
  } else if (strcmp(argv[1], "blur") == 0) {
    XChangeProperty(dpy, w, XInternAtom(dpy, "_KDE_NET_WM_BLUR_BEHIND_REGION", False), XA_CARDINAL, 32,
                    PropModeReplace, NULL, 0);
  } else if (strcmp(argv[1], "focus") == 0) {
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  } else {
    return 2;
  }
  XSync(dpy, False);
  return 0;
}
