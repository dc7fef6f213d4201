# Shell helpers to run nginx on loopback with a config of our own (sourced by scripts).

# qb_nginx_start PREFIX ROOT PORT [EXTRA_HTTP_DIRECTIVES]
qb_nginx_start() {
    local prefix=$1 root=$2 port=$3 extra=${4:-}
    mkdir -p "$prefix"
    local user_line=""
    # As root the workers would switch to nobody, who may not read the served folder.
    [ "$(id -u)" -eq 0 ] && user_line="user root;"
    cat > "$prefix/nginx.conf" <<CONF
$user_line
worker_processes 1;
pid $prefix/nginx.pid;
error_log $prefix/error.log;
events { worker_connections 256; }
http {
    access_log $prefix/access.log;
    client_body_temp_path $prefix/body;
    proxy_temp_path $prefix/proxy;
    fastcgi_temp_path $prefix/fastcgi;
    uwsgi_temp_path $prefix/uwsgi;
    scgi_temp_path $prefix/scgi;
    types { application/json json; }
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    $extra
    server { listen 127.0.0.1:$port; root $root; }
}
CONF
    # nginx exits non-zero when it cannot bind; no need to poll then.
    /usr/sbin/nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" || return 1
    local i
    for i in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
        sleep 0.1
    done
    echo "nginx did not start; see $prefix/error.log" >&2
    return 1
}

# qb_free_port: prints a loopback port that nothing listens on now, or fails.
# It is taken below the kernel's ephemeral range: a port there can be held by
# any client socket of a test running alongside, so bind() fails even though
# nothing listens on it.
qb_free_port() {
    local low=32768 candidate
    read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
    [ "$low" -gt 12000 ] || low=32768
    for _ in $(seq 50); do
        candidate=$((10000 + RANDOM % (low - 10000)))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}

# qb_nginx_start_free_port PREFIX ROOT PREPARE [EXTRA_HTTP_DIRECTIVES]
# Starts nginx on a free port and sets QB_PORT to it. PREPARE is a command
# run with the port as its last argument before each try (it writes what
# names the port, such as the file list). Another program can take the port
# between the check and the bind, so a few ports are tried.
qb_nginx_start_free_port() {
    # Bash locals are seen by the functions called, so these names must not
    # hide the caller's variables that PREPARE uses.
    local _qb_port
    for _ in 1 2 3 4 5; do
        _qb_port=$(qb_free_port) || return 1
        $3 "$_qb_port" || return 1
        if qb_nginx_start "$1" "$2" "$_qb_port" "${4:-}"; then
            QB_PORT=$_qb_port
            return 0
        fi
    done
    return 1
}

# qb_nginx_stop PREFIX
qb_nginx_stop() {
    local prefix=$1
    [ -f "$prefix/nginx.pid" ] || return 0
    /usr/sbin/nginx -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" -s stop 2>/dev/null || true
}
