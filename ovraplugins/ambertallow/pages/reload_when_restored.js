window.onpageshow = function(e) {
    if(e && e.persisted) {
        window.location.reload();
    }
};
